// The status page in a real browser: a dispatcher with tokens on and some
// traffic, the page opened in headless Chromium with the admin token in its
// fragment. It must fill the table and the figures from the admin API, draw
// a chart that moves, obey its own content security policy, fit a phone,
// and refuse to show anything without the token. Screenshots go to the
// test's output folder (QOR_TEST_OUTPUT_DIR).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "dispatcher/auth/QORMsgToken.h"
#include "support/QORTempFolder.h"
#include "tests/dispatcher/DispatcherTestSupport.h"
#include "tests/status/QORDevToolsClient.h"

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Peers at work: alice and bob poll and acknowledge; a sender posts to
// both at a changing pace; carol never polls, so hers wait.
class Traffic {
  public:
    Traffic(std::string base, QORMsgToken::Key key)
        : base_(std::move(base)), key_(std::move(key)) {}
    ~Traffic() { Stop(); }

    void Start() {
        for (const char* name : {"alice", "bob"})
            threads_.emplace_back([this, name] { Poll(name); });
        threads_.emplace_back([this] { Send(); });
    }
    void Stop() {
        stop_ = true;
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

  private:
    std::string Auth(const std::string& name) const {
        return "Authorization: Bearer " + QORMsgToken::Make(key_, name, Now() + 600);
    }
    void Poll(const std::string& name) {
        DispatcherClient client;
        std::uint64_t ack = 0;
        for (int i = 0; i < 100000 && !stop_; ++i) {
            const auto a = client.Request("POST", base_ + "/msgdispatcher/" + name, {}, {}, false,
                                          {Auth(name), "QOR-Ack: " + std::to_string(ack)});
            if (const auto id = a.Header("QOR-Message-Id"); !id.empty()) ack = std::stoull(id);
        }
    }
    void Send() {
        DispatcherClient client;
        for (int i = 0; i < 5; ++i)
            client.Request("POST", base_ + "/msgreceiver/peer/carol", std::string(100 + i, 'c'), {},
                           false, {Auth("sender")});
        for (int i = 0; i < 100000 && !stop_; ++i) {
            const std::string to = i % 3 ? "alice" : "bob";
            client.Request("POST", base_ + "/msgreceiver/peer/" + to, std::string(200, 'x'), {},
                           false, {Auth("sender")});
            // 5 to 50 a second, up and down, so that the chart has a shape.
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + (i / 10 % 10) * 18));
        }
    }

    const std::string base_;
    const QORMsgToken::Key key_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

class StatusPageBrowser : public DispatcherTest {
  protected:
    // Evaluates `expression` until it is true, at most `bound`.
    bool WaitUntil(const std::string& expression, std::chrono::milliseconds bound) {
        const auto until = std::chrono::steady_clock::now() + bound;
        std::string error;
        // While a navigation is under way the document may have no body
        // yet: an expression that throws then means "not yet".
        const std::string guarded =
            "(() => { try { return (" + expression + "); } catch (e) { return false; } })()";
        while (std::chrono::steady_clock::now() < until) {
            auto v = browser_.Evaluate(guarded, &error);
            if (!v) {
                ADD_FAILURE() << error;
                return false;
            }
            if (v->is_bool() && v->as_bool()) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    json::value Eval(const std::string& expression) {
        std::string error;
        auto v = browser_.Evaluate(expression, &error);
        EXPECT_TRUE(v) << error;
        return v ? *v : json::value(nullptr);
    }
    std::string Text(const std::string& id) {
        const json::value v = Eval("document.getElementById('" + id + "').textContent");
        return v.is_string() ? std::string(v.as_string()) : std::string();
    }
    void Viewport(int width, int height, double scale, bool mobile) {
        std::string error;
        ASSERT_TRUE(browser_.Call("Emulation.setDeviceMetricsOverride",
                                  {{"width", width},
                                   {"height", height},
                                   {"deviceScaleFactor", scale},
                                   {"mobile", mobile}},
                                  &error))
            << error;
    }
    void Screenshot(const std::string& file) {
        std::string error;
        auto shot = browser_.Call("Page.captureScreenshot", {{"format", "png"}}, &error);
        ASSERT_TRUE(shot) << error;
        const std::string base64(shot->at("data").as_string());
        std::string png(base64.size() / 4 * 3 + 3, '\0');
        const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(png.data()),
                                      reinterpret_cast<const unsigned char*>(base64.data()),
                                      static_cast<int>(base64.size()));
        ASSERT_GT(n, 0);
        std::size_t padding = 0;
        while (padding < 2 && base64.size() > padding && base64[base64.size() - 1 - padding] == '=')
            ++padding;
        png.resize(static_cast<std::size_t>(n) - padding);
        ASSERT_EQ(png.substr(1, 3), "PNG");
        std::filesystem::create_directories(QOR_TEST_OUTPUT_DIR);
        const std::string path = std::string(QOR_TEST_OUTPUT_DIR) + "/" + file;
        std::ofstream(path, std::ios::binary) << png;
        std::cout << "screenshot: " << path << "\n";
    }

    QORTempFolder temp_{"qor-status"};
    QORDevToolsClient browser_;
};

TEST_F(StatusPageBrowser, ShowsMailboxesFiguresAndMovingChartsWithTheAdminToken) {
    const std::string chromium = QORDevToolsClient::FindBrowser();
    if (chromium.empty())
        GTEST_SKIP() << "no Chromium (/usr/bin/chromium, or QOR_CHROMIUM): install Debian's "
                        "chromium package (scripts/common.sh does)";

    const QORMsgToken::Key key = QORMsgToken::MakeKey(QORMsgToken::NewSecret());
    const std::string keyFile = temp_.Path() + "/keys";
    std::ofstream(keyFile) << key.secret << "\n";
    std::filesystem::permissions(
        keyFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto s = TestSettings();
    s.pathPrefix = "p2p";
    s.holdMs = 1000;
    s.authKeyFile = keyFile;
    s.verbose = true;  // so that the log would show a token if one leaked into it
    StartDispatcher(s);
    Traffic traffic(Url(""), key);
    traffic.Start();

    std::string error;
    ASSERT_TRUE(browser_.Start(chromium, temp_.Path(), &error)) << error;
    for (const char* domain : {"Page.enable", "Runtime.enable", "Log.enable"})
        ASSERT_TRUE(browser_.Call(domain, {}, &error)) << error;
    Viewport(1280, 1000, 1, false);

    const std::string admin = QORMsgToken::Make(key, "ops", Now() + 600, QORMsgToken::Kind::Admin);
    ASSERT_TRUE(
        browser_.Call("Page.navigate", {{"url", Url("/status") + "#token=" + admin}}, &error))
        << error;
    ASSERT_TRUE(
        WaitUntil("Number(document.body.dataset.updates || 0) >= 2 && "
                  "document.querySelectorAll('#mailboxes tbody tr').length === 3",
                  15s))
        << Text("live") << " " << Text("auth-why");
    // The token left the address bar (and the history) at once.
    EXPECT_EQ(Eval("location.hash"), "");
    EXPECT_EQ(Eval("location.pathname"), "/p2p/status");

    // The table: one row per mailbox, in name order, with its figures.
    const json::value rows = Eval(
        "[...document.querySelectorAll('#mailboxes tbody tr')].map(r => [...r.cells].map(c => "
        "c.textContent))");
    ASSERT_EQ(rows.as_array().size(), 3u) << json::serialize(rows);
    const auto cell = [&](std::size_t row, std::size_t column) {
        return std::string(rows.at(row).at(column).as_string());
    };
    EXPECT_EQ(cell(0, 0), "alice");
    EXPECT_EQ(cell(1, 0), "bob");
    EXPECT_EQ(cell(2, 0), "carol");
    EXPECT_EQ(cell(0, 1), "yes");    // alice is a member
    EXPECT_EQ(cell(0, 2), "yes");    // and polls now
    EXPECT_EQ(cell(2, 1), "no");     // carol never polled
    EXPECT_EQ(cell(2, 3), "5");      // her five messages wait
    EXPECT_EQ(cell(2, 4), "510 B");  // 100 + 101 + ... + 104 bytes
    EXPECT_EQ(cell(2, 6), "never");

    // The figures agree with the dispatcher's own.
    EXPECT_EQ(Text("f-mailboxes"), "3");
    EXPECT_EQ(Text("f-members"), "2");
    EXPECT_EQ(Text("f-polling"), "2");
    EXPECT_EQ(Text("live"), "live");
    EXPECT_NE(Text("store"), "");

    // A click sorts by a column, the most first; a second click turns it.
    const std::string firstRow = "document.querySelector('#mailboxes tbody tr').dataset.name";
    const std::string byQueued =
        "document.querySelector('#mailboxes th[data-key=queued_messages]').click(); ";
    EXPECT_EQ(Eval(byQueued + firstRow), "carol");
    EXPECT_EQ(Eval(byQueued + "document.querySelector('#mailboxes tbody tr:last-child')"
                              ".dataset.name"),
              "carol");
    // The filter asks the admin API for the names with a prefix.
    Eval(
        "const f = document.getElementById('filter'); f.value = 'b'; "
        "f.dispatchEvent(new Event('input')); true");
    ASSERT_TRUE(WaitUntil("document.querySelectorAll('#mailboxes tbody tr').length === 1 && " +
                              firstRow + " === 'bob'",
                          5s));
    EXPECT_EQ(Text("count"), "1 mailbox");
    Eval(
        "const g = document.getElementById('filter'); g.value = ''; "
        "g.dispatchEvent(new Event('input')); true");
    ASSERT_TRUE(WaitUntil("document.querySelectorAll('#mailboxes tbody tr').length === 3", 5s));

    // The chart moves: more points, other pixels, and messages flowing.
    const json::value before = Eval(
        "({points: Number(document.getElementById('chart-rate').dataset.points), pixels: "
        "document.getElementById('chart-rate').toDataURL()})");
    const std::int64_t points = json::value_to<std::int64_t>(before.at("points"));
    ASSERT_TRUE(WaitUntil("Number(document.getElementById('chart-rate').dataset.points) >= " +
                              std::to_string(points + 2),
                          10s));
    EXPECT_NE(Eval("document.getElementById('chart-rate').toDataURL()"), before.at("pixels"));
    EXPECT_EQ(Eval("window.qorStatus.samples.some(s => s.in > 0 && s.out > 0)"), true);
    EXPECT_EQ(Eval("window.qorStatus.samples.some(s => s.held > 0)"), true);

    // Sort back by name for the picture, let the chart grow a little
    // (QOR_STATUS_SCREENSHOT_SECONDS longer, for a fuller picture).
    Eval("document.querySelector('#mailboxes th[data-key=name]').click(); true");
    WaitUntil("Number(document.getElementById('chart-rate').dataset.points) >= 8", 10s);
    if (const char* more = std::getenv("QOR_STATUS_SCREENSHOT_SECONDS")) {
        const int seconds = std::min(std::atoi(more), 300);
        WaitUntil("Number(document.getElementById('chart-rate').dataset.points) >= " +
                      std::to_string(8 + seconds),
                  std::chrono::seconds(seconds + 10));
    }
    Viewport(1280, 800, 1, false);
    Screenshot("status-page.png");

    // A phone: nothing wider than its screen (a wider page would widen the
    // layout, so the page is measured against the screen, not the window).
    Viewport(390, 844, 2, true);
    ASSERT_TRUE(WaitUntil("document.documentElement.scrollWidth <= 390", 5s))
        << Eval("document.documentElement.scrollWidth");
    Screenshot("status-page-phone.png");

    // Without the token the page shows nothing but what it needs.
    Viewport(1280, 1000, 1, false);
    Eval("sessionStorage.clear(); true");
    ASSERT_TRUE(browser_.Call("Page.navigate", {{"url", Url("/status")}}, &error)) << error;
    ASSERT_TRUE(WaitUntil("document.getElementById('auth').className === 'shown'", 10s));
    EXPECT_NE(Text("auth-why").find("admin token"), std::string::npos) << Text("auth-why");
    EXPECT_EQ(Text("f-mailboxes"), "\xe2\x80\x93");  // the dash of "no figure"
    EXPECT_EQ(Text("live"), "refused");

    traffic.Stop();
    // No script error, and nothing the page's policy had to block.
    for (const json::value& e : browser_.Events()) {
        const std::string method(e.at("method").as_string());
        EXPECT_NE(method, "Runtime.exceptionThrown") << json::serialize(e);
        if (method == "Log.entryAdded" || method == "Runtime.consoleAPICalled") {
            const std::string text = json::serialize(e);
            EXPECT_EQ(text.find("Content Security Policy"), std::string::npos) << text;
            EXPECT_EQ(text.find("Refused to"), std::string::npos) << text;
        }
    }
    for (const auto& line : LogLines()) EXPECT_EQ(line.find(admin), std::string::npos) << line;
    EXPECT_GT(Metrics().Requests("admin", 401), 0u);
    browser_.Stop();
}

}  // namespace
