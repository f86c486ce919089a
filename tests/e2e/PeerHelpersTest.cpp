// The text work of the peer program: its output lines (and their JSON
// form), its command lines, the folder its received files go to, what it
// reads of its token and the advice beside its failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "apps/QORPeerAdvice.h"
#include "apps/QORPeerCommand.h"
#include "apps/QORPeerFileStore.h"
#include "apps/QORPeerLine.h"
#include "apps/QORPeerToken.h"
#include "support/QORTempFolder.h"

namespace {

// Reads in binary mode so that bytes compare exactly. A file that cannot be opened gives an empty
// string, with no error raised.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Quotes each text and reads it back. The texts cover what a line protocol can trip over: its own
// quote and backslash, line ends, NUL, UTF-8, terminal control codes and the empty text.
TEST(E2EPeerLine, QuotedTextsRoundTripAnyBytesOnOneLine) {
    std::string everyByte;
    // The counter is an int because an unsigned char could never reach 256 and the loop would not
    // end. NUL is left out here; the "nul\0inside" text covers it, with its length of 10 given
    // since a plain literal would stop at the NUL.
    for (int b = 1; b < 256; ++b) everyByte += static_cast<char>(b);
    const std::vector<std::string> texts = {"",
                                            "plain",
                                            "a \"quoted\" word",
                                            "back\\slash",
                                            "line\nbreak\r\n\ttab",
                                            std::string("nul\0inside", 10),
                                            "zo\xc3\xab o'neil/ops",
                                            "\x7f\x01\x1b[31m",
                                            everyByte};
    for (const auto& text : texts) {
        const std::string quoted = QORPeerLine::Quote(text);
        for (char c : quoted) {
            // Where char is signed, a byte such as 0xc3 is negative and would pass for a control
            // byte in the test against 0x20.
            const unsigned char u = static_cast<unsigned char>(c);
            EXPECT_FALSE(u < 0x20 || u == 0x7f) << "control byte " << int(u) << " in " << quoted;
        }
        std::size_t used = 0;
        // The added " rest" shows that Unquote stops at the closing quote. It must report in used
        // the length of the quoted form with both quote marks, so a caller can go on reading from
        // there.
        auto back = QORPeerLine::Unquote(quoted + " rest", &used);
        ASSERT_TRUE(back) << quoted;
        EXPECT_EQ(*back, text);
        EXPECT_EQ(used, quoted.size());
    }
}

TEST(E2EPeerLine, BrokenQuotedTextsAreRefused) {
    // In turn: no closing quote, an unknown escape, one hex digit where two are needed, two that
    // are not hex, no opening quote, a backslash with nothing after it, and an empty input.
    for (const char* broken : {"\"no end", "\"bad \\q escape\"", "\"\\x4\"", "\"\\xzz\"", "bare",
                               "\"ends in backslash\\", ""}) {
        std::size_t used = 0;
        EXPECT_FALSE(QORPeerLine::Unquote(broken, &used)) << broken;
    }
}

// The quoted values hold a blank, an equals sign and escaped quotes, none of which may split a
// field. The newline at the end is accepted and does not become part of the last value.
TEST(E2EPeerLine, ParseReadsVerbAndFieldsInOrder) {
    auto line = QORPeerLine::Parse(
        "recv from=\"bob smith\" to=direct size=5 subject=\"a=b c\" text=\"hi \\\"x\\\"\"\n");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->verb, "recv");
    // Asserted rather than expected because the next check indexes fields[0], which must exist.
    ASSERT_EQ(line->fields.size(), 5u);
    EXPECT_EQ(line->fields[0].first, "from");
    EXPECT_EQ(line->Get("from"), "bob smith");
    EXPECT_EQ(line->Get("to"), "direct");
    EXPECT_EQ(line->Get("size"), "5");
    EXPECT_EQ(line->Get("subject"), "a=b c");
    EXPECT_EQ(line->Get("text"), "hi \"x\"");
    // The two lookups differ on a missing key: Find gives a null pointer, Get gives the fallback
    // passed to it.
    EXPECT_EQ(line->Find("missing"), nullptr);
    EXPECT_EQ(line->Get("missing", "-"), "-");

    auto bare = QORPeerLine::Parse("bye");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->verb, "bye");
    EXPECT_TRUE(bare->fields.empty());
}

// The form is strict, so that free text is not taken for an event. Refused are a verb with a
// capital, an empty line, an open quote, two blanks between fields, a key without an equals sign
// and an equals sign without a key.
TEST(E2EPeerLine, LinesOfAnotherFormAreNotParsed) {
    // The transport writes lines of its own on the same stream.
    for (const char* other : {"Initializing pooling for peer <alice>", "", "recv from=\"open",
                              "recv  double-blank=1", "recv key", "Recv x=1", "recv =1"}) {
        EXPECT_FALSE(QORPeerLine::Parse(other)) << other;
    }
}

// Every line, whatever bytes its texts hold, is one valid JSON object whose
// values are the line's: numbers for bare digits, strings for the rest.
TEST(E2EPeerLine, JsonFormIsValidJsonWithTheLinesValues) {
    std::string everyByte;
    for (int b = 1; b < 256; ++b) everyByte += static_cast<char>(b);
    const std::string text = "zo\xc3\xab \"q\" back\\slash\n\x01";
    // size and quotednum differ only in their quotes: bare 5 becomes a number, quoted 42 stays a
    // string. Parse must therefore keep whether a value was quoted, or Json could not tell them
    // apart.
    const std::string line = "recv from=" + QORPeerLine::Quote(text) +
                             " to=direct size=5 big=1234567890123456 zero=0 lead=007"
                             " quotednum=\"42\" all=" +
                             QORPeerLine::Quote(everyByte);
    auto parsed = QORPeerLine::Parse(line);
    ASSERT_TRUE(parsed);
    const std::string json = parsed->Json();
    // A raw newline would break one event into two for a reader that takes the output line by
    // line; the one in text has to come out escaped.
    EXPECT_EQ(json.find('\n'), std::string::npos) << json;
    // With an error code the parser reports bad JSON here instead of throwing, so the failure
    // message can show the text.
    boost::system::error_code ec;
    const boost::json::value value = boost::json::parse(json, ec);
    ASSERT_FALSE(ec) << ec.message() << ": " << json;
    const boost::json::object& o = value.as_object();
    EXPECT_EQ(o.at("event").as_string(), "recv");
    EXPECT_EQ(o.at("from").as_string(), text);
    EXPECT_EQ(o.at("to").as_string(), "direct");
    // as_int64 does not convert: a value written as the string "5" would fail here, so the kind is
    // checked along with the value.
    EXPECT_EQ(o.at("size").as_int64(), 5);
    EXPECT_EQ(o.at("zero").as_int64(), 0);
    // Too long to be exact in a double, and a leading zero: kept as text.
    EXPECT_EQ(o.at("big").as_string(), "1234567890123456");
    EXPECT_EQ(o.at("lead").as_string(), "007");
    EXPECT_EQ(o.at("quotednum").as_string(), "42");
    // Bytes 0x80..0xff alone are not UTF-8: each becomes U+FFFD; the rest
    // comes back as it was.
    std::string expected = everyByte.substr(0, 0x7f);
    // everyByte starts at 1, so its first 0x7f bytes are 0x01 to 0x7f. The 128 bytes after them
    // only rise, so no lead byte is followed by a continuation byte and no valid sequence forms.
    // The result needs one three-byte U+FFFD for each, not one for the whole run.
    for (int b = 0x80; b < 256; ++b) expected += "\xef\xbf\xbd";
    EXPECT_EQ(o.at("all").as_string(), expected);
}

TEST(E2EPeerToken, PublicFieldsDecideBeforeAnythingIsSent) {
    // The time is handed to Check, so the expiry cases give the same result whenever the test
    // runs.
    const std::int64_t now = 1700000000;
    // What qor-msgdispatcher token writes: the name in base64url, the
    // expiry in Unix seconds.
    const std::string key = "AbCdEfGh";
    // Check gets only the token, the name and the time. A signature of 43 x's does not stop the
    // good cases, since the decision rests on the readable fields.
    const std::string sig(43, 'x');
    // Joins five fields with dots. The expiry is signed so that a case can write -1, which must
    // make the token malformed rather than long expired.
    auto token = [&](const std::string& version, const std::string& nameB64, std::int64_t expiry) {
        return version + "." + key + "." + std::to_string(expiry) + "." + nameB64 + "." + sig;
    };
    // With rights to send (token NAME --may-send LIST): one field more,
    // between the name and the signature.
    const std::string rights = "Z3JvdXAsYm9i";  // "group,bob"
    auto rightsToken = [&](const std::string& nameB64, std::int64_t expiry) {
        return "qor1r." + key + "." + std::to_string(expiry) + "." + nameB64 + "." + rights + "." +
               sig;
    };
    const std::string bob = "Ym9i";              // "bob"
    // The underscore belongs to the base64url alphabet and not to that of plain base64, so a
    // decoder for the wrong one fails on this name.
    const std::string zoe = "em_DqyBvJ25laWwv";  // "zo\xc3\xab o'neil/" (base64url)
    struct Case {
        std::string token;
        std::string name;
        const char* wanted;  // "" when it may serve, else a word of the reason
    };
    // Expiry is inclusive: a token whose expiry equals now has expired. Names compare with case,
    // so "Bob" is not "bob". Ym9 and Ym8 both decode to "bo", as their last characters (61 and 60)
    // differ only in a spare low bit; just the spelling an encoder writes is accepted. The field
    // count must fit the version: five for qor1, six for qor1r.
    const Case cases[] = {
        {token("qor1", bob, now + 60), "bob", ""},
        {token("qor1", bob, now + 60), "alice", "for peer \"bob\", not \"alice\""},
        {token("qor1", bob, now + 60), "Bob", "not \"Bob\""},
        {token("qor1", bob, now), "bob", "expired"},
        {token("qor1", bob, now - 3600), "bob", "expired 3600 s ago"},
        {token("qor1admin", bob, now + 60), "bob", "admin token"},
        {token("qor1", zoe, now + 60), "zo\xc3\xab o'neil/", ""},
        {token("qor1", "b", now + 60), "bob", "not a whole"},   // not base64url
        {token("qor1", "", now + 60), "bob", "not a whole"},    // no name
        {token("qor1", "Ym9", now + 60), "bo", "not a whole"},  // "bo", but not as written ("Ym8")
        {token("qor1", "Ym9i==", now + 60), "bob", "not a whole"},  // padded
        {token("qor1", bob, -1), "bob", "not a whole"},
        {"qor1." + key + ".12." + bob, "bob", "not a whole"},  // four fields
        {"qor1", "bob", "not a whole"},
        {rightsToken(bob, now + 60), "bob", ""},
        {rightsToken(zoe, now + 60), "zo\xc3\xab o'neil/", ""},
        {rightsToken(bob, now + 60), "alice", "for peer \"bob\", not \"alice\""},
        {rightsToken(bob, now - 5), "bob", "expired 5 s ago"},
        {token("qor1r", bob, now + 60), "bob", "not a whole"},             // its rights left out
        {token("qor1", bob, now + 60) + "." + sig, "bob", "not a whole"},  // qor1 with six
        // Not the dispatcher's kind: left to whoever checks it.
        {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJib2IifQ.c2ln", "alice", ""},
        {"qor2.x.1.Ym9i.sig", "alice", ""},
        {"opaque-bearer-token", "alice", ""},
    };
    for (const Case& c : cases) {
        const std::string why = QORPeerToken::Check(c.token, c.name, now);
        // The empty case needs a branch of its own: find("") matches in every string, so a refusal
        // would pass unseen.
        if (*c.wanted == '\0') {
            EXPECT_EQ(why, "") << c.token;
        } else {
            EXPECT_NE(why.find(c.wanted), std::string::npos) << c.token << ": " << why;
        }
    }
    // Starts as true so that the check below proves Read sets it to false on success.
    bool malformed = true;
    // This token's expiry is now, which Check calls expired, yet Read returns its fields. Reading
    // and judging are separate steps.
    auto fields = QORPeerToken::Read(token("qor1", zoe, now), &malformed);
    ASSERT_TRUE(fields);
    EXPECT_FALSE(malformed);
    EXPECT_EQ(fields->name, "zo\xc3\xab o'neil/");
    EXPECT_EQ(fields->expiry, now);
    EXPECT_FALSE(fields->admin);
    fields = QORPeerToken::Read(rightsToken(zoe, now), &malformed);
    ASSERT_TRUE(fields);
    EXPECT_FALSE(malformed);
    EXPECT_EQ(fields->name, "zo\xc3\xab o'neil/");
    EXPECT_EQ(fields->expiry, now);
    EXPECT_FALSE(fields->admin);
}

TEST(E2EPeerAdvice, FailuresThatThePeersSetUpCausesSayWhatToDo) {
    std::map<std::string, std::string> env;
    QORPeerAdvice::Context c;
    // Looks variables up in the local map, so proxy settings of the machine running the test have
    // no effect. The map is captured by reference: filling env changes what the same context sees.
    // A returned pointer lasts only until env is next assigned.
    c.getEnv = [&](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    };
    struct Case {
        const char* url;
        const char* reason;
        bool token, caFile;
        std::map<std::string, std::string> env;
        const char* wanted;  // "" for no advice
    };
    // The same failure can need other advice depending on the setup: a 401 without a token points
    // to --token-file, an expired one with a token to making a new one. For no_proxy,
    // ".example.org" covers d.example.org and "*" covers every host, but "example.org" must not
    // cover notexample.org, which merely ends in the same letters.
    const Case cases[] = {
        {"http://d:8080/p2p", "HTTP 401: a token is needed", false, false, {}, "--token-file"},
        {"http://d:8080/p2p", "HTTP 401: expired token", true, false, {}, "make a new one"},
        {"https://d/p2p",
         "TLS failed: SSL certificate problem: self-signed certificate",
         false,
         false,
         {},
         "--ca-file"},
        {"https://d/p2p",
         "TLS failed: SSL certificate problem: unable to get local issuer",
         false,
         true,
         {},
         "not signed by the CA of --ca-file"},
        {"https://d/p2p",
         "TLS failed: OpenSSL/3.0: error:0A00010B:SSL routines::wrong version number",
         false,
         false,
         {},
         "try http://"},
        {"http://d/p2p",
         "the connection broke: Empty reply from server",
         false,
         false,
         {},
         "try https://"},
        {"http://d/p2p",
         "cannot connect: Failed to connect to p port 3128",
         false,
         false,
         {{"http_proxy", "http://p:3128"}},
         "proxy http://p:3128 (from http_proxy)"},
        {"https://d/p2p",
         "cannot resolve the host: Could not resolve proxy: p",
         false,
         false,
         {{"HTTPS_PROXY", "http://p:3128"}},
         "(from HTTPS_PROXY)"},
        {"http://d/p2p", "timed out", false, false, {{"ALL_PROXY", "socks5://p"}}, "socks5://p"},
        // HTTP_PROXY is not read for http:// (libcurl does not), and no_proxy
        // sends a host past the proxy: the failure is then the dispatcher's.
        {"http://d/p2p", "cannot connect: x", false, false, {{"HTTP_PROXY", "http://p:3128"}}, ""},
        {"http://d.example.org/p2p",
         "cannot connect: x",
         false,
         false,
         {{"http_proxy", "http://p"}, {"no_proxy", "localhost, .example.org"}},
         ""},
        {"http://127.0.0.1:9/p2p",
         "cannot connect: x",
         false,
         false,
         {{"http_proxy", "http://p"}, {"NO_PROXY", "*"}},
         ""},
        {"http://notexample.org/p2p",
         "cannot connect: x",
         false,
         false,
         {{"http_proxy", "http://p"}, {"no_proxy", "example.org"}},
         "proxy http://p"},
        {"http://d/p2p", "cannot connect: x", false, false, {}, ""},
        {"http://d/p2p", "HTTP 503: mailbox full", false, false, {}, ""},
        {"http://d/p2p", "HTTP 403: expired token", true, false, {}, "make a new one"},
        {"http://d/p2p", "HTTP 403: token for another name", true, false, {}, "own"},
        {"http://d/p2p", "HTTP 403: client certificate for another name", false, false, {}, ""},
    };
    for (const Case& k : cases) {
        // Replaces the whole map before Advise runs, so that no proxy variable of the case before
        // is left over.
        env = k.env;
        c.dispatcherUrl = k.url;
        c.hasToken = k.token;
        c.hasCaFile = k.caFile;
        const std::string advice = QORPeerAdvice::Advise(k.reason, c);
        if (*k.wanted == '\0') {
            EXPECT_EQ(advice, "") << k.url << " " << k.reason;
        } else {
            EXPECT_NE(advice.find(k.wanted), std::string::npos)
                << k.url << " " << k.reason << ": " << advice;
        }
    }
}

TEST(E2EPeerCommand, LinesBecomeCommands) {
    using Kind = QORPeerCommand::Kind;
    struct Case {
        const char* line;
        Kind kind;
        const char* peer;
        const char* text;
    };
    // One blank after the verb is dropped and the rest kept as typed, so "say hello  world " keeps
    // its double and final blanks. A final carriage return is removed. Names with blanks need
    // quotes; a bare name keeps its backslash as it is. A bare path runs to the end of the line,
    // blanks included, while a quoted one is unescaped.
    const Case cases[] = {
        {"", Kind::None, "", ""},
        {"   ", Kind::None, "", ""},
        {"quit", Kind::Quit, "", ""},
        {"quit\r", Kind::Quit, "", ""},
        {"who", Kind::Who, "", ""},
        {"say hello  world ", Kind::Say, "", "hello  world "},
        {"say", Kind::Say, "", ""},
        {"  say indented", Kind::Say, "", "indented"},
        {"tell bob hi there", Kind::Tell, "bob", "hi there"},
        {"tell \"bob smith\" hi", Kind::Tell, "bob smith", "hi"},
        {"tell \"ops/zo\xc3\xab \\\"z\\\"\" x", Kind::Tell, "ops/zo\xc3\xab \"z\"", "x"},
        {"tell a/b\\c hi", Kind::Tell, "a/b\\c", "hi"},
        {"send bob /tmp/my file.bin", Kind::Send, "bob", "/tmp/my file.bin"},
        {"send \"bob smith\" \"/tmp/quoted \\\"name\\\"\"", Kind::Send, "bob smith",
         "/tmp/quoted \"name\""},
    };
    for (const auto& c : cases) {
        std::string error;
        auto command = QORPeerCommand::Parse(c.line, &error);
        // A blank line also gives a command, of kind None. An empty result means a bad line, so a
        // caller can skip the one and report the other.
        ASSERT_TRUE(command) << c.line << ": " << error;
        EXPECT_EQ(command->kind, c.kind) << c.line;
        EXPECT_EQ(command->peer, c.peer) << c.line;
        EXPECT_EQ(command->text, c.text) << c.line;
    }
}

// Verbs match by exact case, and who takes no argument. Unlike say, tell needs a text and a name
// that is not empty. A closing quote must be followed by a blank after a name and by nothing after
// a path.
TEST(E2EPeerCommand, BadLinesAreRefusedWithAReason) {
    for (const char* bad :
         {"shout hi", "tell", "tell bob", "tell \"\" hi", "tell \"open hi", "tell \"bob\"hi",
          "send bob", "send bob \"open", "send bob \"a\" b", "SAY hi", "who alice"}) {
        // Made anew for each line, so a reason left by an earlier one cannot satisfy the check
        // below.
        std::string error;
        EXPECT_FALSE(QORPeerCommand::Parse(bad, &error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

TEST(E2EPeerFileStore, OnlyTheBaseNameOfASenderNameIsUsed) {
    struct Case {
        const char* sender;
        const char* safe;  // null: refused
    };
    // What follows the last slash counts, and it is judged after the cut: "x/.." leaves ".." and
    // "dir/" leaves nothing, so both are refused. Only the exact names "." and ".." are special,
    // which is why "..hidden" passes.
    const Case cases[] = {
        {"report.pdf", "report.pdf"},
        {"../../etc/passwd", "passwd"},
        {"/etc/shadow", "shadow"},
        {"a/b/c.txt", "c.txt"},
        {"..hidden", "..hidden"},
        {"zo\xc3\xab notes.txt", "zo\xc3\xab notes.txt"},
        {"", nullptr},
        {".", nullptr},
        {"..", nullptr},
        {"dir/", nullptr},
        {"x/..", nullptr},
        {"/", nullptr},
    };
    for (const auto& c : cases) {
        std::string reason;
        auto safe = QORPeerFileStore::SafeName(c.sender, &reason);
        if (c.safe) {
            ASSERT_TRUE(safe) << c.sender;
            EXPECT_EQ(*safe, c.safe);
        } else {
            EXPECT_FALSE(safe) << c.sender;
            EXPECT_FALSE(reason.empty());
        }
    }
}

TEST(E2EPeerFileStore, FilesLandInsideTheFolderAndNeverOverwrite) {
    QORTempFolder temp("qor-e2e-store");
    // Stops here on an empty path, since the folder below would then be "/files" at the root of
    // the file system.
    ASSERT_FALSE(temp.Path().empty());
    const std::string folder = temp.Path() + "/files";
    QORPeerFileStore store;
    std::string error;
    // The folder does not exist yet: Open makes this one level itself.
    ASSERT_TRUE(store.Open(folder, &error)) << error;

    // Save returns the full path it wrote to. Callers need it, as the name can differ from the one
    // the sender gave.
    auto first = store.Save("../escape.txt", "one", 3, &error);
    ASSERT_TRUE(first) << error;
    EXPECT_EQ(*first, folder + "/escape.txt");
    EXPECT_EQ(ReadFile(*first), "one");
    struct stat info {};
    // A result other than 0 means no such file: the "../" of the sender's name did not lead to the
    // parent folder.
    EXPECT_NE(::stat((temp.Path() + "/escape.txt").c_str(), &info), 0) << "written outside";

    // The name is taken now, so a number is added and the first file keeps its content.
    auto second = store.Save("escape.txt", "two", 3, &error);
    ASSERT_TRUE(second) << error;
    EXPECT_EQ(*second, folder + "/escape.txt.1");
    EXPECT_EQ(ReadFile(*first), "one");
    EXPECT_EQ(ReadFile(*second), "two");

    // A link planted in the folder is not followed.
    const std::string outside = temp.Path() + "/outside.txt";
    { std::ofstream(outside) << "keep"; }
    ASSERT_EQ(::symlink(outside.c_str(), (folder + "/link").c_str()), 0);
    // The link itself counts as a taken name, so the data goes to "link.1". Opening "link" for
    // writing would have replaced the content of outside.txt.
    auto linked = store.Save("link", "evil", 4, &error);
    ASSERT_TRUE(linked) << error;
    EXPECT_EQ(*linked, folder + "/link.1");
    EXPECT_EQ(ReadFile(outside), "keep");

    // A null pointer is accepted with length 0, so an empty file can be received and still gets
    // its place in the folder.
    auto empty = store.Save("empty.bin", nullptr, 0, &error);
    ASSERT_TRUE(empty) << error;
    EXPECT_EQ(ReadFile(*empty), "");

    for (const char* refused : {"..", ".", "", "sub/"}) {
        // Cleared so that the reason has to come from this refusal and not from the one before.
        error.clear();
        EXPECT_FALSE(store.Save(refused, "x", 1, &error)) << refused;
        EXPECT_FALSE(error.empty());
    }
}

// Open fails on a path that is a plain file and on one whose parent is missing. After that the
// store has no folder, and Save must fail too instead of writing somewhere else.
TEST(E2EPeerFileStore, AFolderThatCannotBeUsedIsAnError) {
    QORTempFolder temp("qor-e2e-store");
    const std::string file = temp.Path() + "/plain-file";
    { std::ofstream(file) << "x"; }
    QORPeerFileStore store;
    std::string error;
    EXPECT_FALSE(store.Open(file, &error));
    EXPECT_FALSE(store.Open(temp.Path() + "/missing/deeper", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(store.Save("a.txt", "x", 1, &error));
}

TEST(E2EPeerFileStore, DefaultFoldersAreOneComponentMadeWithTheirParent) {
    // Blanks, slashes and control bytes become % and two hex digits, while UTF-8 bytes stay. The %
    // sign is itself escaped, so a peer named "a%20b" does not share the folder of "a b". "." and
    // ".." are escaped because they would name existing folders, and an empty name becomes a lone
    // "%", since a folder needs some name.
    const struct {
        const char* peer;
        const char* folder;
    } cases[] = {
        {"bob", "bob"},   {"a b/c", "a%20b%2Fc"},       {"", "%"},       {".", "%2E"},
        {"..", "%2E%2E"}, {"zo\xc3\xab", "zo\xc3\xab"}, {"x\n", "x%0A"}, {"100%", "100%25"},
    };
    for (const auto& c : cases) EXPECT_EQ(QORPeerFileStore::FolderNameFor(c.peer), c.folder);

    QORTempFolder temp("qor-e2e-store");
    const std::string folder = temp.Path() + "/received/bob";
    QORPeerFileStore store;
    std::string error;
    // Neither "received" nor "bob" exists, and without the third argument Open makes just the last
    // level. This call must come first: once the parent is there, it would succeed.
    EXPECT_FALSE(store.Open(folder, &error)) << "made two levels without being asked";
    // With true the parent is made as well. The same store can be opened again after a failed try.
    ASSERT_TRUE(store.Open(folder, &error, true)) << error;
    EXPECT_EQ(store.Folder(), folder);
}

}  // namespace
