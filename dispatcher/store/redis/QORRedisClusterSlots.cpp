/*
 * Turns the cluster's own words into a slot map and keeps it usable between reads. A key hashes to
 * a slot, and the map gives that slot's primary through two steps: owner_ holds an index per slot,
 * shards_ the shard at that index. FromShards builds a whole map from a CLUSTER SHARDS reply or
 * refuses it; ParseRedirect reads one error text, and Move patches a single slot from it until the
 * next full read. Nothing here talks to the network: QORRedisClusterLink does, and acts on the
 * results.
 */
#include "dispatcher/store/redis/QORRedisClusterSlots.h"

#include <hiredis/hiredis.h>

#include <charconv>

namespace {

using Node = QORRedisClusterSlots::Node;

// The CRC-16/XMODEM table, made once at compile time.
constexpr std::array<std::uint16_t, 256> MakeCrcTable() {
    std::array<std::uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        // Each entry is the CRC of one byte placed in the top half of the register. For i = 1,
        // seven shifts take 0x0100 to 0x8000; the eighth pushes the top bit out and leaves 0x1021.
        std::uint16_t c = static_cast<std::uint16_t>(i << 8);
        for (int b = 0; b < 8; ++b)
            c = static_cast<std::uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
        t[i] = c;
    }
    return t;
}
constexpr auto kCrcTable = MakeCrcTable();

// The view points into the reply and lasts only as long as it does, so what the map keeps is
// copied into a std::string. Empty stands both for an empty text and for a reply of another type;
// IsText tells the two apart.
std::string_view Text(const redisReply* r) {
    if (!r || (r->type != REDIS_REPLY_STRING && r->type != REDIS_REPLY_STATUS)) return {};
    return {r->str, r->len};
}

bool IsText(const redisReply* r) {
    return r && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS);
}

// A node's fields, from its flat array of names and values.
struct NodeFields {
    std::string_view ip, endpoint, role, health;
    // Stays out of range when the node lists no port, so that AddressOf refuses it.
    long long port = -1;
};

// The even count checked first is what makes element i + 1 exist for each name. Unknown names are
// passed over, and a name given twice keeps its last value. On false, `why` holds the reason.
bool ReadNode(const redisReply* r, NodeFields& f, std::string& why) {
    if (!r || r->type != REDIS_REPLY_ARRAY || r->elements % 2 != 0) {
        why = "a node is not a list of fields";
        return false;
    }
    for (std::size_t i = 0; i < r->elements; i += 2) {
        const std::string_view name = Text(r->element[i]);
        const redisReply* v = r->element[i + 1];
        if (name == "port") {
            if (v->type != REDIS_REPLY_INTEGER) {
                why = "a node's port is not a number";
                return false;
            }
            f.port = v->integer;
        } else if (name == "ip") {
            f.ip = Text(v);
        } else if (name == "endpoint") {
            f.endpoint = Text(v);
        } else if (name == "role") {
            f.role = Text(v);
        } else if (name == "health") {
            f.health = Text(v);
        }
        // Other fields (id, hostname, tls-port, replication-offset) are not needed.
    }
    return true;
}

// The address a client should use: the node's preferred endpoint, else its
// ip ("?" or empty when the node does not know it).
std::optional<Node> AddressOf(const NodeFields& f, std::string& why) {
    std::string_view host = f.endpoint;
    if (host.empty() || host == "?") host = f.ip;
    if (host.empty() || host == "?") return std::nullopt;  // unknown: not usable, not an error
    if (host.size() > QORRedisClusterSlots::kMaxHostLength) {
        why = "a node's address is too long";
        return std::nullopt;
    }
    // Checked before the cast to 16 bits, which would turn 65537 into port 1.
    if (f.port <= 0 || f.port > 65535) {
        why = "a node has no usable port";
        return std::nullopt;
    }
    return Node{std::string(host), static_cast<std::uint16_t>(f.port)};
}

}  // namespace

std::string QORRedisClusterSlots::Node::Text() const {
    // Brackets keep an IPv6 host apart from the port: "::1" with 7001 gives "[::1]:7001". The
    // cluster link keys its nodes by this text, so one address must have one spelling.
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

std::uint16_t QORRedisClusterSlots::Crc16(std::string_view data) {
    std::uint16_t crc = 0;
    for (unsigned char c : data)
        crc = static_cast<std::uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ c) & 0xFF]);
    return crc;
}

unsigned QORRedisClusterSlots::SlotOf(std::string_view key) {
    // Only the first '{' and the first '}' after it count. "{user1}.a" and "{user1}.b" both hash
    // "user1" and share a slot; "a{{b}}c" hashes "{b". Without a closing brace the whole key is
    // hashed.
    const auto open = key.find('{');
    if (open != std::string_view::npos) {
        const auto close = key.find('}', open + 1);
        // "{}" hashes the whole key, so that such keys do not all share one slot.
        if (close != std::string_view::npos && close > open + 1)
            key = key.substr(open + 1, close - open - 1);
    }
    return Crc16(key) % kSlots;
}

// All or nothing: the map is built in a local and any malformed part drops it, so the caller can
// keep its previous map on nullopt. `why` may be null.
std::optional<QORRedisClusterSlots> QORRedisClusterSlots::FromShards(const redisReply* reply,
                                                                     std::string* why) {
    std::string reason;
    auto fail = [&](const std::string& r) -> std::optional<QORRedisClusterSlots> {
        if (why) *why = "CLUSTER SHARDS: " + r;
        return std::nullopt;
    };
    if (!reply) return fail("no reply");
    if (reply->type == REDIS_REPLY_ERROR) return fail(std::string(reply->str, reply->len));
    if (reply->type != REDIS_REPLY_ARRAY) return fail("not a list of shards");
    // Shard indexes share 16-bit cells with the kNone mark, so kMaxShards must stay below kNone.
    if (reply->elements > kMaxShards)
        return fail("more than " + std::to_string(kMaxShards) + " shards");
    QORRedisClusterSlots map;
    for (std::size_t s = 0; s < reply->elements; ++s) {
        const redisReply* shard = reply->element[s];
        if (shard->type != REDIS_REPLY_ARRAY || shard->elements % 2 != 0)
            return fail("a shard is not a list of fields");
        const redisReply* slots = nullptr;
        const redisReply* nodes = nullptr;
        for (std::size_t i = 0; i < shard->elements; i += 2) {
            if (!IsText(shard->element[i])) return fail("a shard's field has no name");
            const std::string_view name = Text(shard->element[i]);
            if (name == "slots") slots = shard->element[i + 1];
            if (name == "nodes") nodes = shard->element[i + 1];
        }
        if (!slots || slots->type != REDIS_REPLY_ARRAY || slots->elements % 2 != 0)
            return fail("a shard's slots are not a list of ranges");
        if (!nodes || nodes->type != REDIS_REPLY_ARRAY) return fail("a shard has no nodes");
        if (nodes->elements > kMaxNodesPerShard)
            return fail("a shard has more than " + std::to_string(kMaxNodesPerShard) + " nodes");
        Shard entry;
        bool hasPrimary = false;
        for (std::size_t n = 0; n < nodes->elements; ++n) {
            NodeFields f;
            if (!ReadNode(nodes->element[n], f, reason)) return fail(reason);
            // AddressOf returns nullopt in two cases, told apart by `reason`: left empty, the
            // address is unknown and the node is skipped; filled, the whole reply is refused. So
            // it has to be empty before the call.
            reason.clear();
            auto node = AddressOf(f, reason);
            if (!reason.empty()) return fail(reason);
            if (!node) continue;
            if (f.role == "master") {
                if (hasPrimary) return fail("a shard has two primaries");
                entry.primary = std::move(*node);
                hasPrimary = true;
            } else if (f.health != "fail") {  // "loading" until its first sync is done
                entry.replicas.push_back(std::move(*node));
            }
        }
        // A shard without slots (a fresh node, or a primary that gave its
        // last slot away) or without a reachable primary serves nothing.
        if (!hasPrimary || slots->elements == 0) continue;
        // The position `entry` will take when pushed after the loop. Skipped shards use up no
        // index: if the first has no slots, the second gets 0.
        const auto index = static_cast<std::uint16_t>(map.shards_.size());
        for (std::size_t i = 0; i < slots->elements; i += 2) {
            const redisReply* a = slots->element[i];
            const redisReply* b = slots->element[i + 1];
            if (a->type != REDIS_REPLY_INTEGER || b->type != REDIS_REPLY_INTEGER)
                return fail("a slot range is not two numbers");
            // Ranges include both ends, so 5-5 is one slot. These bounds are what keep the writes
            // to owner_ below inside the array.
            if (a->integer < 0 || b->integer < a->integer || b->integer >= kSlots)
                return fail("bad slot range " + std::to_string(a->integer) + "-" +
                            std::to_string(b->integer));
            for (long long slot = a->integer; slot <= b->integer; ++slot) {
                // Also catches overlaps within one shard: 0-100 followed by 100-200 fails at slot
                // 100.
                if (map.owner_[slot] != kNone)
                    return fail("slot " + std::to_string(slot) + " has two owners");
                map.owner_[slot] = index;
            }
        }
        map.shards_.push_back(std::move(entry));
    }
    return map;
}

// "ASK 42 [::1]:7001" gives kind Ask, slot 42, host "::1" and port 7001. On nullopt the cluster
// link hands the error to the command's caller as its answer.
std::optional<QORRedisClusterSlots::Redirect> QORRedisClusterSlots::ParseRedirect(
    std::string_view error) {
    Redirect r;
    if (error.rfind("MOVED ", 0) == 0) {
        r.kind = Redirect::Kind::Moved;
        error.remove_prefix(6);
    } else if (error.rfind("ASK ", 0) == 0) {
        r.kind = Redirect::Kind::Ask;
        error.remove_prefix(4);
    } else {
        return std::nullopt;
    }
    const auto space = error.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view slotText = error.substr(0, space);
    const std::string_view address = error.substr(space + 1);
    auto [sp, sec] = std::from_chars(slotText.data(), slotText.data() + slotText.size(), r.slot);
    // from_chars stops at the first character it cannot use, so the end pointer is compared too:
    // "42x" would otherwise pass as 42.
    if (sec != std::errc() || sp != slotText.data() + slotText.size() || r.slot >= kSlots)
        return std::nullopt;
    // The port follows the last ':'; an IPv6 host may come with or without brackets.
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = address.substr(0, colon);
    const std::string_view portText = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // Wider than a port, so that 70000 is seen as too large instead of wrapping to 4464.
    unsigned port = 0;
    auto [pp, pec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (pec != std::errc() || pp != portText.data() + portText.size() || port == 0 ||
        port > 65535 || host.empty() || host.size() > kMaxHostLength ||
        host.find_first_of(" \r\n") != std::string_view::npos)
        return std::nullopt;
    r.node = Node{std::string(host), static_cast<std::uint16_t>(port)};
    return r;
}

// The result points into shards_: do not hold it across a Move or the assignment of a new map.
const QORRedisClusterSlots::Node* QORRedisClusterSlots::Owner(unsigned slot) const {
    if (slot >= kSlots || owner_[slot] == kNone) return nullptr;
    return &shards_[owner_[slot]].primary;
}

// Shards are only appended, never removed, even when one loses its last slot: owner_ refers to
// them by position, and a removal would shift the others.
void QORRedisClusterSlots::Move(unsigned slot, const Node& node) {
    if (slot >= kSlots) return;
    for (std::size_t i = 0; i < shards_.size(); ++i) {
        if (shards_[i].primary == node) {
            owner_[slot] = static_cast<std::uint16_t>(i);
            return;
        }
    }
    // Not known as a primary: a shard of its own until the next refresh
    // gives the whole picture. Past the bound the slot keeps its old owner,
    // whose next MOVED answer says the same again.
    if (shards_.size() >= kMaxShards) return;
    // Set before the push, while size() is still the new shard's index: with three shards known,
    // the slot gets 3.
    owner_[slot] = static_cast<std::uint16_t>(shards_.size());
    shards_.push_back(Shard{node, {}});
}

// Equals kSlots when no slot lacks an owner, which the cluster link requires before it calls
// itself ready.
unsigned QORRedisClusterSlots::Covered() const {
    unsigned n = 0;
    for (auto o : owner_) n += o != kNone;
    return n;
}
