// Starts qo-flag-service and qo-flags of this build for the JavaScript suites, on loopback and
// free ports, and stops them again. Every wait is bounded, so a hung program fails the test
// instead of the run.
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const kStartPatience = 15000;
const kStopPatience = 10000;

function program(variable) {
    const path = process.env[variable];
    if (!path) throw new Error(`${variable} is not set: run the suite through ctest`);
    return path;
}

export const flagServiceProgram = () => program('QO_FLAG_SERVICE');
export const qoFlagsProgram = () => program('QO_FLAGS_PROGRAM');

// A folder of its own for a test's files, removed by the returned function.
export function scratchFolder(prefix = 'qo-js-') {
    const dir = mkdtempSync(join(tmpdir(), prefix));
    return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

function withTimeout(promise, millis, what) {
    let timer;
    const timeout = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`${what}: no answer within ${millis} ms`)), millis);
    });
    return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Runs `qo-flag-service --data <flags> --port 0 ...args` and resolves once it listens.
// `flags` is the data file's object (written to a scratch file) or the path of one.
// Returns { url, dataFile, stderr (lines so far), process, stop() }.
export async function startFlagService({ flags, args = [] } = {}) {
    const scratch = scratchFolder('qo-js-service-');
    let dataFile = flags;
    if (typeof flags !== 'string') {
        dataFile = join(scratch.dir, 'flags.json');
        writeFileSync(dataFile, JSON.stringify(flags ?? { flags: {} }));
    }
    const child = spawn(flagServiceProgram(), ['--data', dataFile, '--port', '0', ...args], {
        stdio: ['ignore', 'pipe', 'pipe'],
    });
    const stderr = [];
    createInterface({ input: child.stderr }).on('line', (line) => stderr.push(line));
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));

    const listening = new Promise((resolve, reject) => {
        const lines = createInterface({ input: child.stdout });
        lines.once('line', (line) => {
            const match = /^listening on (\S+)$/.exec(line);
            match ? resolve(match[1]) : reject(new Error(`unexpected first line: ${line}`));
        });
        exited.then(({ code }) => reject(new Error(`qo-flag-service exited with ${code}: ${stderr.join('\n')}`)));
    });
    let url;
    try {
        url = await withTimeout(listening, kStartPatience, 'qo-flag-service start');
    } catch (error) {
        child.kill('SIGKILL');
        scratch.remove();
        throw error;
    }
    return {
        url,
        dataFile,
        stderr,
        process: child,
        async stop() {
            if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
            try {
                return await withTimeout(exited, kStopPatience, 'qo-flag-service stop');
            } catch (error) {
                child.kill('SIGKILL');
                throw error;
            } finally {
                scratch.remove();
            }
        },
    };
}

// Runs qo-flags with `args` in the background. Returns { stdout, stderr (lines so far),
// waitForLine(pattern, millis), stop(), exited }.
export function startQoFlags(args, { env = {} } = {}) {
    const child = spawn(qoFlagsProgram(), args, {
        stdio: ['ignore', 'pipe', 'pipe'],
        env: { ...process.env, ...env },
    });
    const stdout = [];
    const stderr = [];
    const waiters = [];
    createInterface({ input: child.stdout }).on('line', (line) => {
        stdout.push(line);
        for (const waiter of waiters.splice(0)) waiter.check() || waiters.push(waiter);
    });
    createInterface({ input: child.stderr }).on('line', (line) => stderr.push(line));
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    return {
        stdout,
        stderr,
        process: child,
        exited,
        // Resolves with the first stdout line, seen or to come, that matches `pattern`.
        waitForLine(pattern, millis = 10000) {
            return withTimeout(
                new Promise((resolve) => {
                    const waiter = {
                        check() {
                            const line = stdout.find((l) => pattern.test(l));
                            if (line !== undefined) resolve(line);
                            return line !== undefined;
                        },
                    };
                    waiter.check() || waiters.push(waiter);
                }),
                millis,
                `qo-flags line ${pattern}`,
            );
        },
        async stop() {
            if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
            try {
                return await withTimeout(exited, kStopPatience, 'qo-flags stop');
            } catch (error) {
                child.kill('SIGKILL');
                throw error;
            }
        },
    };
}
