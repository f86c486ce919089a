-- QORMsgRedisStore.lua - every mailbox operation of the Redis store, each
-- one atomic: Redis runs a script to its end before any other command.
--
-- Called as EVALSHA sha 0 OP PREFIX ARG...; the keys are built here from
-- PREFIX (several dispatcher sets may share one Redis), which is why no
-- KEYS are declared: this runs on a single Redis, not a cluster.
--
-- Keys, P being PREFIX:
--   P.."boxes"     sorted set: mailbox name -> last poll activity (ms, Redis clock)
--   P.."members"   set: names that polled at least once (receive group sends)
--   P.."seq"       the message id counter, shared by every mailbox, so that an
--                  id never comes back, not even in a mailbox made anew; it
--                  starts from the clock (see next_id)
--   P.."stats"     hash: the counters every node reports
--   P.."m:"..NAME  hash: bytes, last (id of the newest message), answered
--                  (highest id answered so far),
--                  lease/leaseId/leaseAt (the owner "NODE CONN" of the head's
--                  answer), waitNode/waitConn/waitAt/waitAck (the poll
--                  waiting; waitAck "1" when it acknowledges by id)
--   P.."q:"..NAME  list: the ids queued, oldest first
--   P.."b:"..NAME  hash: id -> body
-- A node learns of a message for its waiting poll on its channel
-- P.."node:"..NODE: "w CONN NAME" (wake up: take again), "r CONN NAME"
-- (replaced by a newer poll), or "m CONN ID NAMELEN NAME BODY" (the message
-- itself, handed to a poll that acknowledges by id: no take needed).
--
-- Time comes from Redis (TIME), so every node reads one clock.

local op = ARGV[1]
local P = ARGV[2]

local function now_ms()
    local t = redis.call('TIME')
    return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end

local function id_text(n)
    return string.format('%d', n)
end

local function stat(field, by)
    if by ~= 0 then redis.call('HINCRBY', P .. 'stats', field, by) end
end

-- How many of the least recently polled mailboxes a full table looks at
-- for one that may give way to a new name.
local EVICT_SCAN = 64

-- drop removes a mailbox and everything in it.
local function drop(name)
    redis.call('SREM', P .. 'members', name)
    redis.call('ZREM', P .. 'boxes', name)
    redis.call('DEL', P .. 'm:' .. name, P .. 'q:' .. name, P .. 'b:' .. name)
end

-- evict_one removes the least recently polled mailbox that is empty and
-- has no live waiting poll: it holds nothing, and its peer's next poll
-- makes it again. False when none of the oldest can give way.
local function evict_one(now, staleMs)
    local oldest = redis.call('ZRANGE', P .. 'boxes', 0, EVICT_SCAN - 1)
    for _, name in ipairs(oldest) do
        local waitAt = redis.call('HGET', P .. 'm:' .. name, 'waitAt')
        local waiting = waitAt and now - tonumber(waitAt) < staleMs
        if redis.call('LLEN', P .. 'q:' .. name) == 0 and not waiting then
            drop(name)
            stat('mailboxesEvicted', 1)
            return true
        end
    end
    return false
end

-- open makes the mailbox if missing; false when that would pass maxBoxes
-- and no mailbox can give way.
local function open(name, now, maxBoxes, staleMs)
    local m = P .. 'm:' .. name
    if redis.call('EXISTS', m) == 1 then return true end
    if redis.call('ZCARD', P .. 'boxes') >= maxBoxes and not evict_one(now, staleMs) then
        return false
    end
    redis.call('HSET', m, 'bytes', 0, 'answered', 0)
    redis.call('ZADD', P .. 'boxes', now, name)
    return true
end

local function has_room(name, size, maxMessages, maxBytes)
    local used = tonumber(redis.call('HGET', P .. 'm:' .. name, 'bytes') or '0')
    return redis.call('LLEN', P .. 'q:' .. name) < maxMessages and used + size <= maxBytes
end

-- A message this small rides on the wake-up of a poll that acknowledges by
-- id, which then needs no take of its own: one round trip to queue, one
-- (the next poll) to acknowledge. Larger ones, and more than INLINE_BUDGET
-- bytes in one script, are fetched by a take, so that a node slow to read
-- its channel stays well below Redis' output buffer limit for subscribers
-- (32 MB by default), past which Redis would drop that link.
local INLINE_MAX = 8192
local INLINE_BUDGET = 262144
local inlineLeft = INLINE_BUDGET

-- mark_answered counts an answer of message `id` of mailbox `m`.
local function mark_answered(m, id)
    local answered = tonumber(redis.call('HGET', m, 'answered') or '0')
    if tonumber(id) <= answered then
        stat('messagesRedelivered', 1)
    else
        redis.call('HSET', m, 'answered', id)
    end
end

-- wake tells the node of the waiting poll, if any, that a message is there;
-- with `id` and `body`, the message just queued, it hands that message over
-- when it is the head (a poll that acknowledges by id waits on an empty
-- mailbox; a larger message before it woke the poll without ending its wait).
local function wake(name, id, body)
    local m = P .. 'm:' .. name
    local w = redis.call('HMGET', m, 'waitNode', 'waitConn', 'waitAck')
    if not w[1] then return end
    local channel = P .. 'node:' .. w[1]
    if id and w[3] == '1' and #body <= INLINE_MAX and #body <= inlineLeft and
        redis.call('LINDEX', P .. 'q:' .. name, 0) == id then
        inlineLeft = inlineLeft - #body
        mark_answered(m, id)
        redis.call('HDEL', m, 'waitNode', 'waitConn', 'waitAt', 'waitAck')
        redis.call('PUBLISH', channel,
                   'm ' .. w[2] .. ' ' .. id .. ' ' .. #name .. ' ' .. name .. ' ' .. body)
        return
    end
    redis.call('PUBLISH', channel, 'w ' .. w[2] .. ' ' .. name)
end

-- next_id gives the next message id. A counter made anew (a first start,
-- or a Redis that lost its data) starts from the clock in microseconds,
-- above any id an earlier counter gave, so that an acknowledgement a peer
-- still owes from before can never remove a message it has not seen.
local function next_id()
    if redis.call('EXISTS', P .. 'seq') == 0 then
        local t = redis.call('TIME')
        redis.call('SET', P .. 'seq', t[1] .. string.format('%06d', tonumber(t[2])))
    end
    return id_text(redis.call('INCR', P .. 'seq'))
end

local function push(name, body)
    local id = next_id()
    redis.call('RPUSH', P .. 'q:' .. name, id)
    redis.call('HSET', P .. 'b:' .. name, id, body)
    redis.call('HINCRBY', P .. 'm:' .. name, 'bytes', #body)
    redis.call('HSET', P .. 'm:' .. name, 'last', id)
    stat('queuedMessages', 1)
    stat('queuedBytes', #body)
    stat('messagesQueued', 1)
    wake(name, id, body)
end

-- pop_head removes the head, which was delivered.
local function pop_head(name)
    local id = redis.call('LPOP', P .. 'q:' .. name)
    if not id then return end
    local size = redis.call('HSTRLEN', P .. 'b:' .. name, id)
    redis.call('HDEL', P .. 'b:' .. name, id)
    redis.call('HINCRBY', P .. 'm:' .. name, 'bytes', -size)
    stat('queuedMessages', -1)
    stat('queuedBytes', -size)
    stat('messagesDelivered', 1)
end

-- ack_owner removes the head if its answer went to `owner`.
local function ack_owner(name, owner)
    local m = P .. 'm:' .. name
    local l = redis.call('HMGET', m, 'lease', 'leaseId')
    if l[1] ~= owner then return end
    if redis.call('LINDEX', P .. 'q:' .. name, 0) == l[2] then pop_head(name) end
    redis.call('HDEL', m, 'lease', 'leaseId', 'leaseAt')
end

-- ack_upto removes every message up to id `upto`, on whatever connection.
local function ack_upto(name, upto)
    local m = P .. 'm:' .. name
    local q = P .. 'q:' .. name
    local n = tonumber(upto)
    -- An id this mailbox never gave is from before it was made anew, or
    -- made up: it removes nothing.
    if not n or n > tonumber(redis.call('HGET', m, 'last') or '0') then return end
    while true do
        local head = redis.call('LINDEX', q, 0)
        if not head or tonumber(head) > n then break end
        pop_head(name)
    end
    local leased = redis.call('HGET', m, 'leaseId')
    if leased and tonumber(leased) <= n then redis.call('HDEL', m, 'lease', 'leaseId', 'leaseAt') end
end

-- take: ARGV name node conn maxBoxes retake ackConn ackUpTo staleMs
--   ackConn "1": first acknowledge the head leased to this connection
--   ackUpTo "" (a poller under the connection rule) or N: the poller
--     acknowledges explicitly, everything up to id N goes, and its answer
--     is not leased: the head stays until a later poll acknowledges it
--   retake "1": the node's poll is already waiting and was woken; it is no new poll.
-- Returns {"msg", id, body}, {"wait"}, {"full"} (too many mailboxes) or
-- {"replaced"} (a retake whose poll a newer one replaced).
local function take(name, node, conn, maxBoxes, retake, ackConn, ackUpTo, staleMs)
    local now = now_ms()
    local m = P .. 'm:' .. name
    local owner = node .. ' ' .. conn
    local explicit = ackUpTo ~= ''
    if redis.call('EXISTS', m) == 1 then
        if ackConn == '1' then ack_owner(name, owner) end
        if explicit then ack_upto(name, ackUpTo) end
    end
    if retake == '1' then
        local w = redis.call('HMGET', m, 'waitNode', 'waitConn')
        if w[1] ~= node or w[2] ~= conn then return {'replaced'} end
    else
        if not open(name, now, maxBoxes, staleMs) then return {'full'} end
        redis.call('SADD', P .. 'members', name)
        local w = redis.call('HMGET', m, 'waitNode', 'waitConn')
        if w[1] and (w[1] ~= node or w[2] ~= conn) then
            -- The older poll's client has most likely given up on it: only
            -- the newest poll waits, wherever it came in.
            redis.call('PUBLISH', P .. 'node:' .. w[1], 'r ' .. w[2] .. ' ' .. name)
            stat('pollsReplaced', 1)
        end
    end
    redis.call('ZADD', P .. 'boxes', now, name)
    local head = redis.call('LINDEX', P .. 'q:' .. name, 0)
    if head then
        local l = redis.call('HMGET', m, 'lease', 'leaseAt')
        local leasedElsewhere = l[1] and l[1] ~= owner and now - tonumber(l[2]) < staleMs
        -- A new poll ends a lease held elsewhere (that answer was most
        -- likely lost); a woken poll does not take a head leased to another,
        -- unless it acknowledges by id: the head then stays until that
        -- poller says it has it, whoever read it before.
        if explicit or not (retake == '1' and leasedElsewhere) then
            mark_answered(m, head)
            if explicit then
                if l[1] then redis.call('HDEL', m, 'lease', 'leaseId', 'leaseAt') end
            else
                redis.call('HSET', m, 'lease', owner, 'leaseId', head, 'leaseAt', now)
            end
            redis.call('HDEL', m, 'waitNode', 'waitConn', 'waitAt', 'waitAck')
            return {'msg', head, redis.call('HGET', P .. 'b:' .. name, head)}
        end
    end
    redis.call('HSET', m, 'waitNode', node, 'waitConn', conn, 'waitAt', now, 'waitAck',
               explicit and '1' or '0')
    return {'wait'}
end

local function queued_bytes()
    return tonumber(redis.call('HGET', P .. 'stats', 'queuedBytes') or '0')
end

-- put: ARGV name body maxBoxes maxMessages maxBytes maxQueued staleMs
--   -> "ok", "boxes", "full" or "storefull" (all mailboxes at maxQueued)
local function put(name, body, maxBoxes, maxMessages, maxBytes, maxQueued, staleMs)
    local now = now_ms()
    -- Before a mailbox is made or evicted for it: a refused send changes nothing.
    if queued_bytes() + #body > maxQueued then return 'storefull' end
    if not open(name, now, maxBoxes, staleMs) then return 'boxes' end
    if not has_room(name, #body, maxMessages, maxBytes) then return 'full' end
    push(name, body)
    return 'ok'
end

-- group: ARGV body maxMessages maxBytes maxQueued -> "ok", "full" or
-- "storefull"; all members or none.
local function group(body, maxMessages, maxBytes, maxQueued)
    local members = redis.call('SMEMBERS', P .. 'members')
    for _, name in ipairs(members) do
        if not has_room(name, #body, maxMessages, maxBytes) then return 'full' end
    end
    -- One copy per member counts against the bound.
    if #members > 0 and queued_bytes() + #body * #members > maxQueued then return 'storefull' end
    for _, name in ipairs(members) do push(name, body) end
    return 'ok'
end

-- cancel: ARGV name node conn; the waiting poll of that connection ended.
local function cancel(name, node, conn)
    local m = P .. 'm:' .. name
    local w = redis.call('HMGET', m, 'waitNode', 'waitConn')
    if w[1] == node and w[2] == conn then
        redis.call('HDEL', m, 'waitNode', 'waitConn', 'waitAt', 'waitAck')
        redis.call('ZADD', P .. 'boxes', 'XX', now_ms(), name)
    end
    return 'ok'
end

-- ack: ARGV name node conn; the next request on that connection came.
local function ack(name, node, conn)
    if redis.call('EXISTS', P .. 'm:' .. name) == 1 then ack_owner(name, node .. ' ' .. conn) end
    return 'ok'
end

-- release: ARGV name node conn; the answer of that connection was not
-- read, its message stays at the head for the next poll.
local function release(name, node, conn)
    local m = P .. 'm:' .. name
    if redis.call('HGET', m, 'lease') == node .. ' ' .. conn then
        redis.call('HDEL', m, 'lease', 'leaseId', 'leaseAt')
        wake(name)
    end
    return 'ok'
end

-- sweep: ARGV lingerMs staleMs -> {name, messages, ...} of the mailboxes
-- dropped with messages in them (the empty ones are only counted). A mailbox with a
-- waiting poll or a leased head is in use, unless that poll or lease is
-- older than staleMs (its node is gone).
local function sweep(lingerMs, staleMs)
    local now = now_ms()
    local names = redis.call('ZRANGEBYSCORE', P .. 'boxes', '-inf', now - lingerMs, 'LIMIT', 0, 1000)
    local lost = {}
    for _, name in ipairs(names) do
        local m = P .. 'm:' .. name
        local f = redis.call('HMGET', m, 'waitAt', 'leaseAt', 'bytes')
        local inUse = (f[1] and now - tonumber(f[1]) < staleMs) or
                      (f[2] and now - tonumber(f[2]) < staleMs)
        if not inUse then
            local count = redis.call('LLEN', P .. 'q:' .. name)
            local bytes = tonumber(f[3] or '0')
            stat('messagesDropped', count)
            stat('queuedMessages', -count)
            stat('queuedBytes', -bytes)
            stat('mailboxesDropped', 1)
            drop(name)
            if count > 0 then
                lost[#lost + 1] = name
                lost[#lost + 1] = count
            end
        end
    end
    return lost
end

-- stats: -> {mailboxes, members, field, value, ...}
local function stats()
    local out = {redis.call('ZCARD', P .. 'boxes'), redis.call('SCARD', P .. 'members')}
    local all = redis.call('HGETALL', P .. 'stats')
    for _, v in ipairs(all) do out[#out + 1] = v end
    return out
end

local n = tonumber
if op == 'take' then
    return take(ARGV[3], ARGV[4], ARGV[5], n(ARGV[6]), ARGV[7], ARGV[8], ARGV[9], n(ARGV[10]))
elseif op == 'put' then
    return put(ARGV[3], ARGV[4], n(ARGV[5]), n(ARGV[6]), n(ARGV[7]), n(ARGV[8]), n(ARGV[9]))
elseif op == 'group' then
    return group(ARGV[3], n(ARGV[4]), n(ARGV[5]), n(ARGV[6]))
elseif op == 'cancel' then
    return cancel(ARGV[3], ARGV[4], ARGV[5])
elseif op == 'ack' then
    return ack(ARGV[3], ARGV[4], ARGV[5])
elseif op == 'release' then
    return release(ARGV[3], ARGV[4], ARGV[5])
elseif op == 'sweep' then
    return sweep(n(ARGV[3]), n(ARGV[4]))
elseif op == 'stats' then
    return stats()
end
return redis.error_reply('unknown operation ' .. tostring(op))
