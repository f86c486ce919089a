#include "dispatcher/store/redis/QORRedisClusterLink.h"

#include <hiredis/hiredis.h>

#include <boost/asio/post.hpp>

using Node = QORRedisClusterSlots::Node;

QORRedisClusterLink::QORRedisClusterLink(boost::asio::io_context& io, Options options)
    : io_(io), options_(std::move(options)), refreshTimer_(io) {}

QORRedisClusterLink::~QORRedisClusterLink() { Stop(); }

void QORRedisClusterLink::Start() {
    if (!stopped_) return;
    stopped_ = false;
    for (const auto& seed : options_.seeds) NodeFor(Node{seed.host, seed.port}, true);
}

void QORRedisClusterLink::Stop() {
    if (stopped_) return;
    stopped_ = true;
    refreshTimer_.cancel();
    refreshArmed_ = false;
    for (auto& [text, n] : nodes_) {
        n->link->Stop();  // replies still out come back null, through OnReply
        for (auto& w : n->waiting) {
            counters_.unanswered++;
            w.request->done(nullptr);
        }
        n->waiting.clear();
    }
    nodes_.clear();
}

QORRedisClusterLink::NodeLink* QORRedisClusterLink::NodeFor(const Node& node, bool seed) {
    const std::string key = node.Text();
    auto it = nodes_.find(key);
    if (it != nodes_.end()) {
        it->second->seed = it->second->seed || seed;
        return it->second.get();
    }
    if (nodes_.size() >= kMaxNodes) {
        lastError_ =
            "more than " + std::to_string(kMaxNodes) + " cluster nodes; " + key + " left out";
        return nullptr;
    }
    auto n = std::make_unique<NodeLink>();
    NodeLink* raw = n.get();
    raw->node = node;
    raw->seed = seed;
    QORRedisLink::Options o = options_.link;
    o.endpoint = QORRedisEndpoint{};
    o.endpoint.host = node.host;
    o.endpoint.port = node.port;
    o.name = "cluster node " + key;
    raw->link = std::make_unique<QORRedisLink>(
        io_, std::move(o), [this, raw] { OnConnected(*raw); },
        [this, raw](const std::string& why) { OnLost(*raw, why); });
    nodes_.emplace(key, std::move(n));
    raw->link->Start();
    return raw;
}

void QORRedisClusterLink::Command(std::string_view key, const std::vector<std::string_view>& args,
                                  ReplyHandler done) {
    CommandToSlot(QORRedisClusterSlots::SlotOf(key), args, std::move(done));
}

void QORRedisClusterLink::CommandToSlot(unsigned slot, const std::vector<std::string_view>& args,
                                        ReplyHandler done) {
    auto r = std::make_shared<Request>();
    r->slot = slot % QORRedisClusterSlots::kSlots;
    r->args.assign(args.begin(), args.end());
    r->done = std::move(done);
    if (stopped_) return Unanswered(std::move(r));
    Route(std::move(r));
}

void QORRedisClusterLink::Route(RequestPtr r) {
    const Node* owner = slots_.Owner(r->slot);
    if (!owner) {
        // No map yet, or a slot the cluster does not serve right now.
        lastError_ = "no node serves slot " + std::to_string(r->slot);
        RequestRefresh();
        return Unanswered(std::move(r));
    }
    SendTo(*owner, std::move(r), false);
}

void QORRedisClusterLink::SendTo(const Node& node, RequestPtr r, bool asking) {
    NodeLink* found = NodeFor(node, false);
    if (!found) return Unanswered(std::move(r));
    NodeLink& n = *found;
    if (n.link->Connected()) return Send(n, std::move(r), asking);
    if (n.waiting.size() >= kMaxWaiting) {
        lastError_ = "too many commands wait for " + node.Text();
        return Unanswered(std::move(r));
    }
    n.waiting.push_back(Waiting{std::move(r), asking});
}

void QORRedisClusterLink::Send(NodeLink& n, RequestPtr r, bool asking) {
    // ASKING holds for the next command on this connection only, and
    // hiredis keeps a connection's commands in order.
    if (asking && !n.link->Command({"ASKING"}, [](const redisReply*) {}))
        return Unanswered(std::move(r));
    std::vector<std::string_view> args(r->args.begin(), r->args.end());
    auto again = r;
    if (!n.link->Command(args, [this, r](const redisReply* reply) { OnReply(r, reply); }))
        Unanswered(std::move(again));
}

void QORRedisClusterLink::OnReply(const RequestPtr& r, const redisReply* reply) {
    if (!reply) {
        // The node's link went down before the answer: whether the command
        // ran is unknown, so it is not sent again. Perhaps a failover.
        counters_.unanswered++;
        if (!stopped_) RequestRefresh();
        return r->done(nullptr);
    }
    if (reply->type == REDIS_REPLY_ERROR && !stopped_) {
        auto redirect =
            QORRedisClusterSlots::ParseRedirect(std::string_view(reply->str, reply->len));
        if (redirect && r->redirects < kMaxRedirects) {
            r->redirects++;
            if (redirect->kind == QORRedisClusterSlots::Redirect::Kind::Moved) {
                counters_.moved++;
                slots_.Move(redirect->slot, redirect->node);
                RequestRefresh();  // one slot moved: others may have too
                return SendTo(redirect->node, r, false);
            }
            counters_.asked++;
            return SendTo(redirect->node, r, true);
        }
    }
    r->done(reply);
}

void QORRedisClusterLink::Unanswered(RequestPtr r) {
    counters_.unanswered++;
    // Posted: the caller never hears back from inside its own call.
    boost::asio::post(io_, [r = std::move(r)] { r->done(nullptr); });
}

void QORRedisClusterLink::OnConnected(NodeLink& n) {
    auto waiting = std::move(n.waiting);
    n.waiting.clear();
    for (auto& w : waiting) Send(n, std::move(w.request), w.asking);
    if (!haveMap_ || IsPrimary(n.node)) RequestRefresh();
}

void QORRedisClusterLink::OnLost(NodeLink& n, const std::string& why) {
    lastError_ = why;
    // Each failed attempt ends here; commands waiting for this node do not
    // wait for the next one.
    auto waiting = std::move(n.waiting);
    n.waiting.clear();
    for (auto& w : waiting) Unanswered(std::move(w.request));
    if (!stopped_ && IsPrimary(n.node)) RequestRefresh();
}

bool QORRedisClusterLink::IsPrimary(const Node& node) const {
    for (const auto& s : slots_.Shards()) {
        if (s.primary == node) return true;
    }
    return false;
}

bool QORRedisClusterLink::Ready() const {
    if (!haveMap_ || slots_.Covered() != QORRedisClusterSlots::kSlots) return false;
    for (const auto& s : slots_.Shards()) {
        auto it = nodes_.find(s.primary.Text());
        if (it == nodes_.end() || !it->second->link->Connected()) return false;
    }
    return true;
}

void QORRedisClusterLink::RequestRefresh() {
    if (stopped_) return;
    if (refreshing_) {
        refreshAgain_ = true;
        return;
    }
    const auto since = Clock::now() - lastRefresh_;
    if (since < kRefreshMinGap) return ArmRefresh(kRefreshMinGap - since);
    Refresh();
}

void QORRedisClusterLink::ArmRefresh(Clock::duration after) {
    if (refreshArmed_ || stopped_) return;
    refreshArmed_ = true;
    refreshTimer_.expires_after(after);
    refreshTimer_.async_wait([this](const boost::system::error_code& ec) {
        if (ec || stopped_) return;
        refreshArmed_ = false;
        RequestRefresh();
    });
}

void QORRedisClusterLink::Refresh() {
    // Ask the connected nodes in turn, so that one with a stale view (a
    // primary cut off from the rest) does not answer every time.
    std::vector<NodeLink*> connected;
    for (auto& [text, n] : nodes_) {
        if (n->link->Connected()) connected.push_back(n.get());
    }
    if (connected.empty()) return ArmRefresh(options_.refreshRetry);  // OnConnected asks too
    NodeLink* n = connected[askNext_++ % connected.size()];
    refreshing_ = true;
    refreshAgain_ = false;
    lastRefresh_ = Clock::now();
    if (!n->link->Command({"CLUSTER", "SHARDS"}, [this](const redisReply* reply) {
            refreshing_ = false;
            OnShards(reply);
        })) {
        refreshing_ = false;
        ArmRefresh(options_.refreshRetry);
    }
}

void QORRedisClusterLink::OnShards(const redisReply* reply) {
    if (stopped_) return;
    std::string why;
    auto map = QORRedisClusterSlots::FromShards(reply, &why);
    if (!map) {
        counters_.refreshFailures++;
        lastError_ = why;
        return ArmRefresh(options_.refreshRetry);
    }
    counters_.refreshes++;
    slots_ = std::move(*map);
    haveMap_ = true;
    for (const auto& s : slots_.Shards()) NodeFor(s.primary, false);
    // Never inside a link's own callback: this one runs in one.
    boost::asio::post(io_, [this, alive = std::weak_ptr<int>(alive_)] {
        if (!alive.expired()) Prune();
    });
    if (refreshAgain_) {
        refreshAgain_ = false;
        return RequestRefresh();
    }
    if (!Ready()) ArmRefresh(options_.refreshRetry);
}

void QORRedisClusterLink::Prune() {
    // Links to nodes that neither serve slots nor were named as seeds, and
    // that are down (a node killed or removed), stop retrying. A connected
    // one stays: it costs nothing and may serve slots again.
    if (stopped_) return;
    for (auto it = nodes_.begin(); it != nodes_.end();) {
        NodeLink& n = *it->second;
        if (!n.seed && n.waiting.empty() && !n.link->Connected() && !IsPrimary(n.node)) {
            n.link->Stop();
            it = nodes_.erase(it);
        } else {
            ++it;
        }
    }
}
