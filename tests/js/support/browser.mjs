// Debian's chromium through puppeteer-core, which downloads no browser of its own.
import puppeteer from 'puppeteer-core';
import { join } from 'node:path';

export async function launchBrowser() {
    const args = ['--headless=new', '--disable-gpu', '--no-first-run', '--disable-dev-shm-usage'];
    // CI runs as root, where chromium refuses its sandbox.
    if (process.getuid?.() === 0) args.push('--no-sandbox');
    return puppeteer.launch({
        executablePath: process.env.QO_CHROMIUM || '/usr/bin/chromium',
        args,
        protocolTimeout: 30000,
    });
}

// Where a suite keeps what it produces, such as screenshots (in the build folder).
export function outputPath(name) {
    const dir = process.env.QO_TEST_OUTPUT_DIR;
    if (!dir) throw new Error('QO_TEST_OUTPUT_DIR is not set: run the suite through ctest');
    return join(dir, name);
}
