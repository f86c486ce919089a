#!lua name=qorlayout
-- mailbox-function.lua - a candidate lean layout of the Redis mailbox
-- store, as a Redis Function library (FUNCTION LOAD, Redis 7), measured by
-- scripts/bench-redis-layouts.sh against the store's scripts of today. It
-- is not the store: it has the hot path (put, and a take that acknowledges
-- by id and answers the next message) with the bookkeeping the store needs
-- on it, so that its cost is what a redesign would pay.
--
-- Why a library: EVALSHA runs the whole script's top level on every call
-- (every local function is made anew), which costs more than the commands
-- inside; a library's functions are made once, at FUNCTION LOAD.
--
-- KEYS[1] is the mailbox's tag, "{NAME}" (so that in a cluster all its
-- keys share one slot); the keys of the mailbox are built from it:
--   TAG..":m"   hash: bytes (queued), waitNode/waitConn (the poll waiting,
--               only ever on an empty mailbox)
--   TAG..":q"   list of "ID TIME BODY" (id, queued at in ms, body), oldest
--               first: one element per message, no hash per message; its
--               length is the message count
--   TAG..":d:"..SENDID  "1" for the dedup window: this mailbox took that send
-- and the store's own, shared ones (ARGV[1], the prefix P):
--   P.."seq"    the id counter (starts from the clock when made anew)
--   P.."stats"  hash: queuedBytes (the store-wide byte bound)
--   P.."node:"..NODE  the channel of a node's waiting polls
--
-- Left to the node, off the path of each message: the last poll time
-- (linger), which a node writes for the mailboxes it served once a second
-- in one pipelined ZADD; the counters of messages queued and delivered,
-- which each node keeps in its own metrics. Not kept: the count of
-- messages per sender in a mailbox (the admin view's).

local function now_ms()
    local t = redis.call('TIME')
    return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end

local function next_id(seq)
    local id = redis.call('INCR', seq)
    if id == 1 then
        local t = redis.call('TIME')
        redis.call('SET', seq, t[1] .. string.format('%06d', tonumber(t[2])))
        id = redis.call('INCR', seq)
    end
    -- As digits: Lua's numbers are doubles, and would print 16 digits in exponent form.
    return string.format('%d', id)
end

-- The id of element `e` of a mailbox's list, and the size of its body.
local function id_of(e)
    return tonumber(string.match(e, '^(%d+) '))
end
local function body_size(e)
    local _, last = string.find(e, '^%d+ %d+ ')
    return #e - last
end

-- put: KEYS tag; ARGV P body maxMessages maxBytes maxQueued sendId windowMs
-- [now] -> the id, "ok" (a repeat of a send id taken), "full" or
-- "storefull". The caps are checked by the writes themselves (RPUSH and
-- HINCRBY answer the new totals), which are undone on the rare refusal.
--
-- The leaner form, two calls fewer: `now` (ms) given by the node instead
-- of Redis' clock (message ages then carry the nodes' clock skew), and
-- maxQueued "-": no store-wide byte count here (the bound is then the
-- nodes' to keep, from a gauge summed by the sweep: approximate).
local function put(keys, args)
    local tag, P, body = keys[1], args[1], args[2]
    local maxMessages, maxBytes, maxQueued = tonumber(args[3]), tonumber(args[4]), tonumber(args[5])
    local sendId, windowMs, now = args[6], tonumber(args[7]), args[8]
    local storeWide = args[5] ~= '-'
    local m, q, size = tag .. ':m', tag .. ':q', #body
    -- A repeat is answered as stored before any cap: it was stored then.
    local d = sendId ~= '' and windowMs > 0 and tag .. ':d:' .. sendId
    if d and not redis.call('SET', d, '1', 'NX', 'PX', windowMs) then return 'ok' end
    local id = next_id(P .. 'seq')
    local length = redis.call('RPUSH', q, id .. ' ' .. (now or string.format('%d', now_ms())) .. ' ' .. body)
    local refused = nil
    if length > maxMessages then
        refused = 'full'
    elseif redis.call('HINCRBY', m, 'bytes', size) > maxBytes then
        redis.call('HINCRBY', m, 'bytes', -size)
        refused = 'full'
    elseif storeWide and redis.call('HINCRBY', P .. 'stats', 'queuedBytes', size) > maxQueued then
        redis.call('HINCRBY', m, 'bytes', -size)
        redis.call('HINCRBY', P .. 'stats', 'queuedBytes', -size)
        refused = 'storefull'
    end
    if refused then
        -- (The id is spent: ids only have to grow, not to follow each other.)
        redis.call('RPOP', q)
        if d then redis.call('DEL', d) end
        return refused
    end
    if length == 1 then
        -- The poll waiting on this mailbox, empty until now, gets the
        -- message on its node's channel and needs no take.
        local w = redis.call('HMGET', m, 'waitNode', 'waitConn')
        if w[1] then
            redis.call('HDEL', m, 'waitNode', 'waitConn')
            redis.call('PUBLISH', P .. 'node:' .. w[1], 'm ' .. w[2] .. ' ' .. id .. ' ' .. body)
        end
    end
    return id
end

-- take: KEYS tag; ARGV P node conn ackUpTo [storeWide] -> {"msg", "ID TIME
-- BODY"} or {"wait"}; storeWide "-" as put's maxQueued "-". Every message up to id ackUpTo goes first; "*" stands for the
-- id of the head, the one a poller answered before acknowledges (the
-- benchmark cannot know the ids it was given).
local function take(keys, args)
    local tag, P, node, conn = keys[1], args[1], args[2], args[3]
    local m, q = tag .. ':m', tag .. ':q'
    local heads = redis.call('LRANGE', q, 0, 1)
    local upto = args[4] == '*' and heads[1] and id_of(heads[1]) or tonumber(args[4]) or 0
    -- An id past the newest queued was never given here (or by a mailbox
    -- of the same name before this one): it removes nothing.
    if heads[#heads] and upto > id_of(heads[#heads]) then
        local tail = #heads == 2 and redis.call('LINDEX', q, -1) or heads[1]
        if upto > id_of(tail) then upto = 0 end
    end
    local freed, popped = 0, 0
    while heads[1] and id_of(heads[1]) <= upto do
        freed = freed + body_size(heads[1])
        popped = popped + 1
        table.remove(heads, 1)
        if not heads[1] then
            -- A batch acknowledged at once: the next ones, after those seen.
            heads = redis.call('LRANGE', q, popped, popped + 1)
        end
    end
    if popped > 0 then
        if popped == 1 then redis.call('LPOP', q) else redis.call('LTRIM', q, popped, -1) end
        redis.call('HINCRBY', m, 'bytes', -freed)
        if args[5] ~= '-' then redis.call('HINCRBY', P .. 'stats', 'queuedBytes', -freed) end
    end
    if heads[1] then return {'msg', heads[1]} end
    redis.call('HSET', m, 'waitNode', node, 'waitConn', conn)
    return {'wait'}
end

redis.register_function('qor_put', put)
redis.register_function('qor_take', take)
