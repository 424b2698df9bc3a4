// qo-flag-service as a program: its command line and exit codes, its log, its end on SIGTERM and
// SIGINT, and HTTPS with a certificate made at test time.

#include <curl/curl.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ChildProcess.h"
#include "support/FlagService.h"
#include "support/HttpClient.h"
#include "support/ServiceLog.h"
#include "support/TlsCertificates.h"

namespace {

using nlohmann::json;
using qotest::FlagService;
using qotest::httpPost;
using qotest::httpRequest;
using qotest::loggedMicros;
using qotest::runFlagService;
using qotest::SseReader;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// One flag without targets or rules, so each user gets 2.5 and a status other than 200 can't come
// from the user asked about. It's asked for by its name, ratio, as well as in bulk.
const char* const kData = R"({"flags": {"ratio": {"value": 2.5}}})";
const char* const kAlice = R"({"context": {"targetingKey": "alice"}})";

// Exit code 2 stands for a fault the command line shows by itself, 1 for a well-formed command
// line whose files can't be served. Each row breaks one thing beside an otherwise good data file,
// so its message can be pinned to that fault.
TEST(FlagServiceProgram, UsageErrorsExitWith2AndCannotServeWith1) {
    qotest::TempDir dir;
    std::string data = dir.write("flags.json", kData);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        // A part of stderr is enough here, because some messages go on with a path in the
        // temporary folder that differs from run to run.
        std::string says;
    };
    // The rows also fix the order of the checks. A certificate without its key is a usage error
    // although the file named isn't a certificate, so the pair is checked before its contents. In
    // the last row the certificate is the JSON data file, yet the missing key is what gets
    // reported. 65536 is one above the highest TCP port, and the 1100 nested arrays are closed
    // properly, so depth is their only fault.
    const Case cases[] = {
        {"no arguments", {}, 2, "--data FILE is required"},
        {"an option without its value", {"--data"}, 2, "--data needs a value"},
        {"an unknown option", {"--data", data, "--frobnicate"}, 2, "unknown option --frobnicate"},
        {"a stray argument", {"--data", data, "extra"}, 2, "unexpected argument"},
        {"a port that is no number", {"--data", data, "--port", "eighty"}, 2, "--port"},
        {"a port out of range", {"--data", data, "--port", "65536"}, 2, "--port"},
        {"a heartbeat too short", {"--data", data, "--heartbeat-ms", "1"}, 2, "--heartbeat-ms"},
        {"an empty key", {"--data", data, "--client-key", ""}, 2, "--client-key"},
        {"an empty key file name",
         {"--data", data, "--client-key-file", ""},
         2,
         "--client-key-file takes a file name"},
        {"a certificate without its key",
         {"--data", data, "--tls-cert", data},
         2,
         "--tls-cert and --tls-key go together"},
        {"no data file",
         {"--data", dir.file("missing.json")},
         1,
         "cannot serve the data file: cannot read "},
        {"data that is not JSON",
         {"--data", dir.write("bad.json", "{\"flags\": [")},
         1,
         "is not valid JSON"},
        {"data without flags",
         {"--data", dir.write("none.json", "{\"flag\": {}}")},
         1,
         "has no \"flags\" object"},
        {"data nested too deeply",
         {"--data", dir.write("deep.json", std::string(1100, '[') + std::string(1100, ']'))},
         1,
         "nested too deeply"},
        // The reason comes with it, as it does for a missing data file.
        {"an unreadable certificate",
         {"--data", data, "--tls-cert", dir.file("none.pem"), "--tls-key", dir.file("none.key")},
         1,
         "cannot read the certificate"},
        {"a missing certificate says why",
         {"--data", data, "--tls-cert", dir.file("none.pem"), "--tls-key", dir.file("none.key")},
         1,
         "none.pem: No such file or directory"},
        {"a missing key says why",
         {"--data", data, "--tls-cert", data, "--tls-key", dir.file("none.key")},
         1,
         "cannot read the private key " + dir.file("none.key") + ": No such file or directory"},
    };
    // The program runs to its end for each row, so a row that started serving by mistake would
    // show in its exit code and its output.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qotest::ProgramRun run = runFlagService(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_THAT(run.err, HasSubstr(c.says));
        EXPECT_EQ(run.out, "") << "nothing may claim to listen";
    }
}

// A key behind a pass phrase would stop an unattended service at a prompt before it listens: it is
// refused at once, with what to do about it.
TEST(FlagServiceProgram, AnEncryptedKeyIsRefusedAtOnceInsteadOfAskingForAPassPhrase) {
    qotest::TlsCertificates certificates;
    ASSERT_TRUE(certificates.made()) << certificates.error();
    qotest::TempDir dir;
    const std::string encrypted = dir.file("encrypted.key");
    // The certificate's key starts out in clear, and openssl writes a copy encrypted with AES-256.
    // The pass phrase goes on its command line so that openssl doesn't stop to ask for one itself.
    qotest::ProgramRun made = qotest::ChildProcess::run(
        {"/usr/bin/env", "openssl", "pkey", "-in", certificates.leaf().key, "-aes256", "-passout",
         "pass:qo-test-pass-phrase", "-out", encrypted},
        std::chrono::seconds(60));
    // If this step failed there might be no encrypted file, and the service would then exit with 1
    // for an unreadable key, which the exit code alone can't tell from a refused one.
    ASSERT_EQ(made.exitCode, 0) << made.err;
    qotest::ProgramRun run = runFlagService({"--data", dir.write("flags.json", kData), "--tls-cert",
                                             certificates.leaf().cert, "--tls-key", encrypted});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr("the private key " + encrypted +
                                   " is encrypted, and qo-flag-service takes no pass phrase"));
    // These words belong to OpenSSL's own prompt. Finding them would mean that the library had
    // been left to ask for the phrase before the service refused the key.
    EXPECT_THAT(run.err, Not(HasSubstr("PEM pass phrase")));
    EXPECT_EQ(run.out, "");
}

TEST(FlagServiceProgram, UsageErrorsNeverRepeatAKey) {
    qotest::TempDir dir;
    // A mistyped option name: the word after it is likely the key.
    qotest::ProgramRun run = runFlagService(
        {"--data", dir.write("flags.json", kData), "--client-kye", "secret-key-value-1d9a"});
    // The misspelled option has to be the reason for the exit, or the check below would look at a
    // message about something else.
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_THAT(run.err, Not(HasSubstr("secret-key-value-1d9a")));
}

// Help needs no data file and exits with 0, while a command line without arguments is a usage
// error. It goes to stdout, where the usage errors print nothing. The last text looked for is not
// an option but the form of the line that tells the port.
TEST(FlagServiceProgram, HelpDescribesTheCommandLine) {
    qotest::ProgramRun run = runFlagService({"--help"});
    EXPECT_EQ(run.exitCode, 0);
    for (const char* option :
         {"--data", "--port", "--client-key", "--client-key-file", "--tls-cert", "--tls-key",
          "--heartbeat-ms", "listening on http://127.0.0.1:PORT"})
        EXPECT_THAT(run.out, HasSubstr(option));
}

// A key file that gives no key must stop the service, even when other options have already
// supplied keys. Otherwise a mistake in one file would go unnoticed while the service ran with
// fewer keys than its command line names.
TEST(FlagServiceProgram, AKeyFileThatGivesNoKeyExitsWith1NamingTheFileAndNoKey) {
    qotest::TempDir dir;
    const std::string data = dir.write("flags.json", kData);
    const std::string commandLineKey = "command-line-key-d41b";
    // This file comes before the faulty one on the command line, so its key may already have been
    // read when the fault is found.
    const std::string good = dir.write("good.keys", "good-file-key-3c8e\n");
    struct Case {
        const char* name;
        std::string file;
        std::string line;  // all of stderr
    };
    const std::string cannotRead = "qo-flag-service: cannot read the client key file ";
    const std::string missing = dir.file("missing.keys");
    const std::string empty = dir.write("empty.keys", "");
    // Each line is a different way to hold no key: a comment, an empty line, a line of blanks
    // alone and an indented comment, with both kinds of line ending. If one of them counted as a
    // key, the service would start and the exit code would differ.
    const std::string comments =
        dir.write("comments.keys", "# comment-text-7a1e\r\n\n \t \r\n  #indented-comment-0b2f\n");
    const Case cases[] = {
        {"a missing file", missing, cannotRead + missing + ": No such file or directory\n"},
        {"a folder", dir.path(), cannotRead + dir.path() + ": Is a directory\n"},
        {"an empty file", empty,
         "qo-flag-service: the client key file " + empty + " holds no key\n"},
        {"only comments and blank lines", comments,
         "qo-flag-service: the client key file " + comments + " holds no key\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Behind a key given each way, so that there are keys the line could give away.
        qotest::ProgramRun run =
            runFlagService({"--data", data, "--client-key", commandLineKey, "--client-key-file",
                            good, "--client-key-file", c.file});
        EXPECT_EQ(run.exitCode, 1);
        // The whole of stderr is compared, so a second line or an added detail fails the row as
        // well.
        EXPECT_EQ(run.err, c.line);
        // These are the beginnings of the keys and of the comment, so a message that shows them
        // shortened is caught too.
        for (const char* secret : {"command-line-key", "good-file-key", "comment-text"})
            EXPECT_THAT(run.err, Not(HasSubstr(secret)));
        EXPECT_EQ(run.out, "") << "nothing may claim to listen";
    }
}

// What `ps` shows of a process: its arguments, each ended by a NUL.
std::string commandLineOf(pid_t pid) {
    // /proc is Linux's own view of a process. The NULs stay in the returned string, and
    // std::string::find searches past them, so a key in a later argument is still found.
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::stringstream text;
    // If the file can't be opened nothing is copied and the result is empty, which would look like
    // a command line that hides its keys. The caller therefore first looks for an argument that
    // must be there.
    text << in.rdbuf();
    return text.str();
}

// Each row starts a service with keys from the command line, from files or from both. It then asks
// for the flag with each accepted key, with each near miss and with no key, and looks for the
// accepted keys in the process's command line and in the log.
TEST(FlagServiceProgram, TakesTheKeysOfBothOptionsAndNoOthers) {
    struct Case {
        const char* name;
        std::vector<std::string> onCommandLine;  // each after --client-key
        std::vector<std::string> files;          // the text of each --client-key-file
        std::vector<std::string> accepted;
        // Near misses that a loose reading would let in: a key cut short, the keys of two files
        // run together, or the text of a comment line.
        std::vector<std::string> refused;
    };
    const Case cases[] = {
        {"a key a line",
         {},
         {"file-key-1a7c\nfile-key-2e90\n"},
         {"file-key-1a7c", "file-key-2e90"},
         {"file-key-1a7", "file-key"}},
        {"comments, blank lines, blanks around keys, CRLF and no newline at the end",
         {},
         {"# staging keys 5b1d\r\n\r\n \t\r\n  crlf-key-19de \r\n\tcrlf-key-2b7f\t\r\n"
          "# commented-key-aa10\r\nlast-key-c0d3"},
         {"crlf-key-19de", "crlf-key-2b7f", "last-key-c0d3"},
         {"commented-key-aa10", "# commented-key-aa10", "#", "staging"}},
        {"both options, one of them twice",
         {"cli-key-5d02"},
         {"file-a-key-e3a9\n", "file-b-key-47c1\n"},
         {"cli-key-5d02", "file-a-key-e3a9", "file-b-key-47c1"},
         {"cli-key-5d0", "file-a-key-e3a9file-b-key-47c1"}},
        {"--client-key alone, as before",
         {"cli-only-key-0f3c", "cli-only-key-8a21"},
         {},
         {"cli-only-key-0f3c", "cli-only-key-8a21"},
         {"cli-only-key"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qotest::TempDir dir;
        std::vector<std::string> args;
        for (const std::string& key : c.onCommandLine)
            args.insert(args.end(), {"--client-key", key});
        // The index in the name keeps a second key file from overwriting the first one of the same
        // row.
        for (std::size_t i = 0; i < c.files.size(); ++i)
            args.insert(args.end(),
                        {"--client-key-file", dir.write("keys-" + std::to_string(i), c.files[i])});
        FlagService service(FlagService::Config().data(dir.write("flags.json", kData)).args(args));
        ASSERT_TRUE(service.running()) << service.log();

        // The check reads the real command line: the keys given on it are there to be seen.
        const std::string commandLine = commandLineOf(service.pid());
        // Without this check an empty read of /proc would pass for a file key that is well hidden.
        ASSERT_THAT(commandLine, HasSubstr("--data"));
        for (const std::string& key : c.accepted) {
            bool given = std::find(c.onCommandLine.begin(), c.onCommandLine.end(), key) !=
                         c.onCommandLine.end();
            // The comparison works both ways. In the row with both options cli-key-5d02 has to be
            // found, which proves that the search can find a key, and file-a-key-e3a9 must not be,
            // since only the name of its file was given.
            EXPECT_EQ(commandLine.find(key) != std::string::npos, given) << key;
        }

        const std::string evaluate = service.url() + "/ofrep/v1/evaluate/flags/ratio";
        for (const std::string& key : c.accepted)
            EXPECT_EQ(httpPost(evaluate, kAlice, {"Authorization: Bearer " + key}).status, 200)
                << key;
        for (const std::string& key : c.refused)
            EXPECT_EQ(httpPost(evaluate, kAlice, {"Authorization: Bearer " + key}).status, 401)
                << key;
        // A request without an Authorization header is refused as well, in every row, because each
        // configures at least one key.
        EXPECT_EQ(httpPost(evaluate, kAlice).status, 401);
        // The service is stopped before its log is searched, so the log covers all the requests
        // above and the shutdown too.
        EXPECT_EQ(service.stop(), 0);
        for (const std::string& key : c.accepted)
            EXPECT_THAT(service.log(), Not(HasSubstr(key)));
    }
}

// The first service keeps its port open while the second tries to take it. The second must exit
// rather than pick another port, and its message names the address so that the clash can be found.
TEST(FlagServiceProgram, APortThatIsTakenExitsWith1) {
    qotest::TempDir dir;
    std::string data = dir.write("flags.json", kData);
    FlagService first(FlagService::Config().data(data));
    ASSERT_TRUE(first.running()) << first.log();
    qotest::ProgramRun second =
        runFlagService({"--data", data, "--port", std::to_string(first.port())});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_THAT(second.err,
                HasSubstr("cannot listen on 127.0.0.1:" + std::to_string(first.port())));
    // The first is unharmed.
    EXPECT_EQ(httpPost(first.url() + "/ofrep/v1/evaluate/flags", kAlice).status, 200);
    EXPECT_EQ(first.stop(), 0);
}

TEST(FlagServiceProgram, TheFirstLineNamesTheChosenPortOrTheGivenOne) {
    qotest::TempDir dir;
    std::string data = dir.write("flags.json", kData);
    int port = 0;
    {
        FlagService chosen(FlagService::Config().data(data));
        // Only the beginning can be compared, since no port was given and the system's choice
        // isn't known beforehand. It must be above 0, as port 0 would be no address to connect to.
        ASSERT_THAT(chosen.firstLine(), StartsWith("listening on http://127.0.0.1:"));
        port = chosen.port();
        ASSERT_GT(port, 0);
        // The stop has to be complete before the block ends, because the service below needs this
        // same port.
        EXPECT_EQ(chosen.stop(), 0);
    }
    // That port was free a moment ago, and the service can listen on it again at once.
    FlagService given(FlagService::Config().data(data).port(port));
    // With a given port the whole line is known, so it is compared to its end and nothing may
    // follow the number.
    EXPECT_EQ(given.firstLine(), "listening on http://127.0.0.1:" + std::to_string(port))
        << given.log();
    EXPECT_EQ(given.stop(), 0);
}

struct StopSignal {
    int number;
    const char* name;
};

// GoogleTest finds this function by the type of its argument, so it has to stay in the namespace
// of StopSignal. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const StopSignal& signal, std::ostream* out) {
    *out << signal.name;
}

// The fixture holds nothing; it only carries the parameter, so that the test below runs once for
// each signal listed in the instantiation.
class Signals : public ::testing::TestWithParam<StopSignal> {};

TEST_P(Signals, EndTheStreamsAndHeldRequestsAndExitWith0) {
    qotest::TempDir dir;
    // With a minute between heartbeats the stream is idle when the signal comes, so the service
    // has to end it on its own account and not at the next heartbeat.
    FlagService service(
        FlagService::Config().data(dir.write("flags.json", kData)).heartbeatMillis(60000));
    ASSERT_TRUE(service.running()) << service.log();
    // The stream is open, with its status read, before the outage is staged, so the outage can't
    // get in the way of opening it.
    SseReader stream(service.url() + "/ofrep/v1/events");
    ASSERT_EQ(stream.waitForStatus(), 200);
    ASSERT_EQ(
        httpRequest({"POST", service.url() + "/admin/outage", R"({"mode": "hang"})", {}, "", 30000})
            .status,
        200);
    qotest::HttpResponse held;
    // The request blocks until the service answers or hangs up, so it needs a thread of its own.
    // That thread writes held, which may be read only after the join.
    std::thread client(
        [&] { held = httpPost(service.url() + "/ofrep/v1/evaluate/flags", kAlice); });
    // A signal sent before the service had taken the request would test an ordinary shutdown. The
    // log line shows that the request is now being held.
    ASSERT_TRUE(service.waitForLog("held (outage)"));

    // Neither the open stream nor the held request keeps the service from ending.
    EXPECT_EQ(service.stop(GetParam().number), 0) << service.log();
    client.join();
    // This is libcurl's code for a server that closes the connection without sending a byte. The
    // held request thus gets no made-up answer on the way out.
    EXPECT_EQ(held.curlCode, CURLE_GOT_NOTHING) << held.curlError;
    ASSERT_TRUE(stream.waitForEnd());
    // In a chunked answer the last chunk marks the end. Had the connection just been cut, libcurl
    // would report an error here and a client couldn't tell the shutdown from a broken network.
    EXPECT_EQ(stream.curlCode(), CURLE_OK) << "the stream must end with its last chunk";
}

INSTANTIATE_TEST_SUITE_P(FlagServiceProgram, Signals,
                         ::testing::Values(StopSignal{SIGTERM, "SIGTERM"},
                                           StopSignal{SIGINT, "SIGINT"}),
                         [](const ::testing::TestParamInfo<StopSignal>& row) {
                             // GoogleTest puts this at the end of the test's name, in place of a
                             // bare index, and accepts only letters, digits and underscores there.
                             return std::string(row.param.name);
                         });

TEST(FlagServiceProgram, LogsOneLinePerRequestAndNeverAKey) {
    qotest::TempDir dir;
    const std::string key = "log-test-key-8b3e";
    FlagService service(
        FlagService::Config().data(dir.write("flags.json", kData)).clientKeys({key}));
    ASSERT_TRUE(service.running()) << service.log();
    const std::string evaluate = service.url() + "/ofrep/v1/evaluate/flags/ratio";
    EXPECT_EQ(httpPost(evaluate, kAlice, {"Authorization: Bearer " + key}).status, 200);
    // The wrong key contains the right one, so the search for the key at the end also covers what
    // is logged about a refused request.
    EXPECT_EQ(httpPost(evaluate, kAlice, {"Authorization: Bearer " + key + "-wrong"}).status, 401);
    EXPECT_EQ(httpPost(service.url() + "/ofrep/v1/evaluate/flags?token=query-secret", kAlice,
                       {"Authorization: Bearer " + key})
                  .status,
              200);
    EXPECT_EQ(service.stop(), 0);
    std::string log = service.log();
    EXPECT_THAT(log, HasSubstr("POST /ofrep/v1/evaluate/flags/ratio 200"));
    EXPECT_THAT(log, HasSubstr("POST /ofrep/v1/evaluate/flags/ratio 401"));
    EXPECT_THAT(log, HasSubstr("POST /ofrep/v1/evaluate/flags 200"));
    // Each request line holds its path once, so counting the paths counts the lines: two for the
    // single flag and one for the bulk request. A request logged twice, or left out, changes the
    // sum.
    std::size_t lines = 0;
    for (std::size_t at = log.find("/ofrep/"); at != std::string::npos;
         at = log.find("/ofrep/", at + 1))
        ++lines;
    EXPECT_EQ(lines, 3u) << log;
    for (const std::string& secret :
         {key, std::string("Authorization"), std::string("Bearer"), std::string("query-secret")})
        EXPECT_THAT(log, Not(HasSubstr(secret)));
}

// A client lines its own log up with the service's by these times, and the change benchmark
// times a change from when the service had it.
TEST(FlagServiceProgram, ARequestLineStartsWithTheTimeTheRequestArrivedInUtc) {
    qotest::TempDir dir;
    FlagService service(FlagService::Config().data(dir.write("flags.json", kData)));
    ASSERT_TRUE(service.running()) << service.log();
    // Client and service run on one machine and read the same wall clock, so the logged time must
    // lie between these two readings, whatever the request took.
    const long long before = qotest::wallMicros();
    EXPECT_EQ(httpPost(service.url() + "/ofrep/v1/evaluate/flags/ratio", kAlice).status, 200);
    const long long after = qotest::wallMicros();
    EXPECT_EQ(service.stop(), 0);
    std::istringstream log(service.log());
    int lines = 0;
    for (std::string line; std::getline(log, line);) {
        // The blanks at both ends make this the request's own line, with a time before the method
        // and more fields after the status.
        if (line.find(" POST /ofrep/v1/evaluate/flags/ratio 200 ") == std::string::npos)
            continue;
        ++lines;
        const long long logged = loggedMicros(line);
        EXPECT_GE(logged, before) << line;
        EXPECT_LE(logged, after) << line;
    }
    // Without this count the test would pass on a log with no matching line, since the loop would
    // have compared nothing.
    EXPECT_EQ(lines, 1) << service.log();
}

TEST(FlagServiceProgram, ServesHttpsWithTheGivenCertificate) {
    qotest::TempDir dir;
    qotest::TlsCertificates certificates;
    ASSERT_TRUE(certificates.made()) << certificates.error();
    const std::string key = "tls-test-key-61f0";
    FlagService service(FlagService::Config()
                            .data(dir.write("flags.json", kData))
                            .clientKeys({key})
                            .tls({certificates.leaf().cert, certificates.leaf().key}));
    // The scheme in the first line has to be https, as the URLs below are all built from the
    // service's own address.
    ASSERT_THAT(service.firstLine(), StartsWith("listening on https://127.0.0.1:"))
        << service.log();
    const std::string bearer = "Authorization: Bearer " + key;

    qotest::HttpRequest bulk{"POST",
                             service.url() + "/ofrep/v1/evaluate/flags",
                             kAlice,
                             {bearer, "Content-Type: application/json"},
                             certificates.caFile(),
                             30000};
    auto answer = httpRequest(bulk);
    ASSERT_EQ(answer.status, 200) << answer.curlError;
    json body = json::parse(answer.body, nullptr, false);
    // The stream's address is taken from the bulk answer, as a client would do it, so this also
    // shows that the address named there works over TLS.
    std::string streamUrl =
        service.url() + body["eventStreams"][0]["endpoint"]["requestUri"].get<std::string>();

    // The change stream and the admin API run over TLS too.
    SseReader stream(streamUrl, {bearer}, certificates.caFile());
    ASSERT_EQ(stream.waitForStatus(), 200);
    // This request carries no bearer key although the service has one configured: the admin API
    // doesn't ask for a client key.
    auto put = httpRequest(
        {"PUT", service.url() + "/admin/flags/ratio", "4", {}, certificates.caFile(), 30000});
    ASSERT_EQ(put.status, 200) << put.curlError;
    auto event = stream.nextEvent();
    ASSERT_TRUE(event);
    // The data loaded at the start is version 1, so the first change makes version 2, and the
    // event carries that number as its id.
    EXPECT_EQ(event->id, "2");

    // A client that does not trust the authority fails its handshake, and plain HTTP gets no
    // answer; the service goes on.
    qotest::HttpRequest untrusted = bulk;
    // An empty file names no authority, so this client has nothing to check the service's
    // certificate against. Which error curl gives for that is left open below.
    untrusted.caFile = dir.write("other.pem", "");
    EXPECT_NE(httpRequest(untrusted).curlCode, CURLE_OK);
    qotest::HttpRequest plain = bulk;
    plain.url = "http" + bulk.url.substr(5);
    // A status of 0 means that no HTTP answer arrived at all, not even an error page.
    EXPECT_EQ(httpRequest(plain).status, 0);
    EXPECT_EQ(httpRequest(bulk).status, 200);
    EXPECT_EQ(service.stop(), 0) << service.log();
    EXPECT_THAT(service.log(), HasSubstr("TLS handshake failed"));
}

}  // namespace
