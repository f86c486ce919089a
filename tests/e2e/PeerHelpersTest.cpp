// The text work of the peer program: its output lines, its command lines
// and the folder its received files go to.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "apps/QORPeerCommand.h"
#include "apps/QORPeerFileStore.h"
#include "apps/QORPeerLine.h"
#include "support/QORTempFolder.h"

namespace {

// Reads in binary mode so that the comparisons see exact bytes. A file that cannot be opened gives
// an empty string, so callers first assert that the save succeeded.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each text is quoted, checked for raw control bytes, then unquoted and compared with the
// original, so both directions must agree on every escape.
TEST(E2EPeerLine, QuotedTextsRoundTripAnyBytesOnOneLine) {
    std::string everyByte;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // never end. Zero is left out here and covered by the "nul" text below, whose explicit length
    // of 10 keeps the bytes after the embedded zero.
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
            // Plain char may be signed, in which case a byte such as 0xc3 would be negative and
            // wrongly count as below 0x20.
            const unsigned char u = static_cast<unsigned char>(c);
            EXPECT_FALSE(u < 0x20 || u == 0x7f) << "control byte " << int(u) << " in " << quoted;
        }
        std::size_t used = 0;
        // The added " rest" shows that Unquote stops at the closing quote instead of needing the
        // whole input. The used count covers both quote marks, so a caller can go on reading from
        // there.
        auto back = QORPeerLine::Unquote(quoted + " rest", &used);
        ASSERT_TRUE(back) << quoted;
        EXPECT_EQ(*back, text);
        EXPECT_EQ(used, quoted.size());
    }
}

TEST(E2EPeerLine, BrokenQuotedTextsAreRefused) {
    // In order: no closing quote, an unknown escape, one hex digit where two are needed, digits
    // that are not hex, no opening quote, a backslash with nothing after it, and empty input.
    for (const char* broken : {"\"no end", "\"bad \\q escape\"", "\"\\x4\"", "\"\\xzz\"", "bare",
                               "\"ends in backslash\\", ""}) {
        std::size_t used = 0;
        EXPECT_FALSE(QORPeerLine::Unquote(broken, &used)) << broken;
    }
}

TEST(E2EPeerLine, ParseReadsVerbAndFieldsInOrder) {
    // The trailing newline is accepted and belongs to no field. Inside quotes, blanks and '=' are
    // plain text, so subject="a=b c" stays one field with the value a=b c.
    auto line = QORPeerLine::Parse(
        "recv from=\"bob smith\" to=direct size=5 subject=\"a=b c\" text=\"hi \\\"x\\\"\"\n");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->verb, "recv");
    // Must stop the test on a mismatch, since fields[0] is indexed next.
    ASSERT_EQ(line->fields.size(), 5u);
    EXPECT_EQ(line->fields[0].first, "from");
    EXPECT_EQ(line->Get("from"), "bob smith");
    EXPECT_EQ(line->Get("to"), "direct");
    EXPECT_EQ(line->Get("size"), "5");
    EXPECT_EQ(line->Get("subject"), "a=b c");
    EXPECT_EQ(line->Get("text"), "hi \"x\"");
    // Find tells an absent field apart by returning null, while Get hides the absence behind its
    // second argument.
    EXPECT_EQ(line->Find("missing"), nullptr);
    EXPECT_EQ(line->Get("missing", "-"), "-");

    auto bare = QORPeerLine::Parse("bye");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->verb, "bye");
    EXPECT_TRUE(bare->fields.empty());
}

// The form is strict: a double blank, a field without '=', an empty key, an unclosed quote or a
// capital in the verb each make the whole line fail, with no partial result.
TEST(E2EPeerLine, LinesOfAnotherFormAreNotParsed) {
    // The transport writes lines of its own on the same stream.
    for (const char* other : {"Initializing pooling for peer <alice>", "", "recv from=\"open",
                              "recv  double-blank=1", "recv key", "Recv x=1", "recv =1"}) {
        EXPECT_FALSE(QORPeerLine::Parse(other)) << other;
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
    // Message text starts after a single blank and is kept as typed, so "say hello  world " keeps
    // its inner double blank and its trailing one. A peer name ends at the first blank unless
    // quoted, and a backslash is an escape only within quotes: a/b\c stays as it is. An unquoted
    // path runs to the end of the line, blanks included.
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
        ASSERT_TRUE(command) << c.line << ": " << error;
        EXPECT_EQ(command->kind, c.kind) << c.line;
        EXPECT_EQ(command->peer, c.peer) << c.line;
        EXPECT_EQ(command->text, c.text) << c.line;
    }
}

TEST(E2EPeerCommand, BadLinesAreRefusedWithAReason) {
    // A closing quote must be followed by a blank after a name and by the end of the line after a
    // path, hence the refusal of "bob"hi and "a" b. Verbs are case-sensitive, and who takes no
    // argument.
    for (const char* bad :
         {"shout hi", "tell", "tell bob", "tell \"\" hi", "tell \"open hi", "tell \"bob\"hi",
          "send bob", "send bob \"open", "send bob \"a\" b", "SAY hi", "who alice"}) {
        // Declared per case, so a reason left by an earlier line cannot satisfy the check.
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
    // What follows the last slash is judged: "x/.." leaves ".." and "dir/" leaves nothing, so both
    // are refused. Only the exact names "." and ".." are special, which is why "..hidden" passes.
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
    ASSERT_FALSE(temp.Path().empty());
    const std::string folder = temp.Path() + "/files";
    QORPeerFileStore store;
    std::string error;
    ASSERT_TRUE(store.Open(folder, &error)) << error;

    auto first = store.Save("../escape.txt", "one", 3, &error);
    ASSERT_TRUE(first) << error;
    EXPECT_EQ(*first, folder + "/escape.txt");
    EXPECT_EQ(ReadFile(*first), "one");
    struct stat info {};
    // This is where "../escape.txt" would have landed had the sender's path been joined to the
    // folder unchanged.
    EXPECT_NE(::stat((temp.Path() + "/escape.txt").c_str(), &info), 0) << "written outside";

    // A taken name gets a numeric suffix, and the path returned is the one really written, so
    // callers must use it rather than the name they passed.
    auto second = store.Save("escape.txt", "two", 3, &error);
    ASSERT_TRUE(second) << error;
    EXPECT_EQ(*second, folder + "/escape.txt.1");
    EXPECT_EQ(ReadFile(*first), "one");
    EXPECT_EQ(ReadFile(*second), "two");

    // A link planted in the folder is not followed.
    const std::string outside = temp.Path() + "/outside.txt";
    { std::ofstream(outside) << "keep"; }
    // The link's target already exists with known content, so writing through the link would show
    // up as a change to "keep". The link itself counts as a taken name, giving link.1.
    ASSERT_EQ(::symlink(outside.c_str(), (folder + "/link").c_str()), 0);
    auto linked = store.Save("link", "evil", 4, &error);
    ASSERT_TRUE(linked) << error;
    EXPECT_EQ(*linked, folder + "/link.1");
    EXPECT_EQ(ReadFile(outside), "keep");

    // A null data pointer is accepted when the size is zero.
    auto empty = store.Save("empty.bin", nullptr, 0, &error);
    ASSERT_TRUE(empty) << error;
    EXPECT_EQ(ReadFile(*empty), "");

    for (const char* refused : {"..", ".", "", "sub/"}) {
        // The string is shared with the saves above, so it is emptied to prove that this refusal
        // sets its own reason.
        error.clear();
        EXPECT_FALSE(store.Save(refused, "x", 1, &error)) << refused;
        EXPECT_FALSE(error.empty());
    }
}

TEST(E2EPeerFileStore, AFolderThatCannotBeUsedIsAnError) {
    QORTempFolder temp("qor-e2e-store");
    const std::string file = temp.Path() + "/plain-file";
    { std::ofstream(file) << "x"; }
    QORPeerFileStore store;
    std::string error;
    EXPECT_FALSE(store.Open(file, &error));
    EXPECT_FALSE(store.Open(temp.Path() + "/missing/deeper", &error));
    EXPECT_FALSE(error.empty());
    // With no folder successfully opened, Save fails too.
    EXPECT_FALSE(store.Save("a.txt", "x", 1, &error));
}

TEST(E2EPeerFileStore, DefaultFoldersAreOneComponentMadeWithTheirParent) {
    // Blanks, slashes, control bytes and '%' become %XX, while bytes of UTF-8 letters stay.
    // Escaping '%' itself as %25 keeps the lone "%" free to stand for the empty name. Names "."
    // and ".." are escaped because they would otherwise point at existing folders.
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
    // The refusal has to be tried first: the next call creates "received", after which the parent
    // would no longer be missing.
    EXPECT_FALSE(store.Open(folder, &error)) << "made two levels without being asked";
    ASSERT_TRUE(store.Open(folder, &error, true)) << error;
    EXPECT_EQ(store.Folder(), folder);
}

}  // namespace
