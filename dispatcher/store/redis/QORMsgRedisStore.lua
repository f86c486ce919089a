-- QORMsgRedisStore.lua - every mailbox operation of the Redis store, each
-- one atomic: Redis runs a script to its end before any other command.
--
-- Loaded as a Function library (FUNCTION LOAD) and called as FCALL NAME 0
-- OP PREFIX ARG...: the node puts "#!lua name=NAME" and
-- "local QOR_FUNCTION = 'NAME'" before it, NAME being made from this
-- text's hash, so that nodes of two versions (a rolling upgrade) each call
-- their own. A library's top level runs once, at its load; a script's ran
-- again at every EVALSHA (its forty functions made anew, about 3.5 us a
-- call). The same text also runs as a script (EVAL/EVALSHA sha 0 OP
-- PREFIX ARG...), as the nodes of earlier versions loaded it. The keys
-- are built here from PREFIX (several dispatcher sets may share one
-- Redis), which is why no KEYS are declared: this runs on a single Redis,
-- not a cluster.
--
-- Keys, P being PREFIX:
--   P.."boxes"     sorted set: mailbox name -> last poll activity (ms, Redis clock)
--   P.."names"     sorted set: every mailbox name, score 0, so that it is in
--                  byte order for the admin API's pages (ZRANGEBYLEX)
--   P.."members"   set: names that polled at least once (receive group sends)
--   P.."seq"       the message id counter, shared by every mailbox, so that an
--                  id never comes back, not even in a mailbox made anew; it
--                  starts from the clock (see next_id)
--   P.."stats"     hash: the counters every node reports
--   P.."m:"..NAME  hash: bytes, answered (highest id answered so far),
--                  member ("1" once it polled), delivered and redelivered
--                  (messages acknowledged, answers given again),
--                  waitNode/waitConn/waitAt (the poll waiting)
--   P.."q:"..NAME  list: the ids queued, oldest first
--   P.."s:"..NAME  hash: sender name -> messages it put here, at most
--                  mostSenders names (sent by the caller); the messages of
--                  others are counted in P.."m:"..NAME's sendersOther
--   P.."b:"..NAME  hash: id -> body, and "t:"..id -> when it was queued (ms,
--                  Redis clock): set and deleted in the body's own
--                  command, so the time costs no command of its own
--   P.."d:"..ID..NAME  string "1": mailbox NAME took the send with id ID
--                  (32 hex digits, so ID and NAME cannot run together);
--                  set with the put, expiring after the dedup window (NAME
--                  "": the group backlog took it)
--   P.."epoch"     string: written once, by the first node that finds it
--                  missing; a node that knew another one, or finds it gone,
--                  knows that Redis lost its data (see epoch)
--   P.."backlog"   hash: until, keep (ms), epoch: group sends are kept for
--                  names not seen yet until `until`, each for `keep` after
--                  its send; there only after Redis lost its data (in the
--                  epoch that found it)
--   P.."bl"        list: the backlog's message ids, oldest first
--   P.."blb"       hash: id -> body, "t:"..id -> when it was sent (ms),
--                  "s:"..id -> its send id, if it had one
-- A node learns of a message for its waiting poll on its channel
-- P.."node:"..NODE: "w CONN NAME" (wake up: take again), "r CONN NAME"
-- (replaced by a newer poll), or "m CONN ID NAMELEN NAME BODY" (the message
-- itself, handed to the waiting poll: no take needed).
--
-- Acknowledgements are by id only: a poll removes every message up to the
-- id it names. The connection rule (a poller that names none) is kept by
-- each node for its own connections, on top of these.
--
-- Time comes from Redis (TIME), so every node reads one clock.
--
-- Each redis.call costs about a microsecond of Redis' one thread, more than
-- the command itself, and every message costs a put and a take: so each
-- operation reads its mailbox's hash once, up front, and calls no command
-- whose answer it already knows.

-- The call's operation and prefix, set by run at the start of each call:
-- Redis runs one call at a time, to its end.
local op, P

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

-- The fields of P.."m:"..NAME an operation reads up front, by position.
local F_BYTES, F_ANSWERED, F_MEMBER, F_WAITNODE, F_WAITCONN, F_DELIVERED = 1, 2, 3, 4, 5, 6
local function read_box(m)
    return redis.call('HMGET', m, 'bytes', 'answered', 'member', 'waitNode', 'waitConn', 'delivered')
end

-- hset_box writes the fields `...` into mailbox hash `m` (read into `f`),
-- with those popped left there, in one HSET.
local function hset_box(m, f, ...)
    if not f.popped then return redis.call('HSET', m, ...) end
    f.popped = false
    return redis.call('HSET', m, 'bytes', f[F_BYTES], 'delivered', f[F_DELIVERED], ...)
end

-- flush writes what popped left in `f` on its own, when no other write of
-- the mailbox's hash follows.
local function flush(m, f)
    if not f.popped then return end
    f.popped = false
    redis.call('HSET', m, 'bytes', f[F_BYTES], 'delivered', f[F_DELIVERED])
end

-- drop removes a mailbox and everything in it.
local function drop(name)
    redis.call('SREM', P .. 'members', name)
    redis.call('ZREM', P .. 'boxes', name)
    redis.call('ZREM', P .. 'names', name)
    redis.call('DEL', P .. 'm:' .. name, P .. 'q:' .. name, P .. 'b:' .. name, P .. 's:' .. name)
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

-- open makes the mailbox whose hash read `f` (read_box) if it is missing,
-- and fills `f` in; false when that would pass maxBoxes and no mailbox can
-- give way.
local function open(name, f, now, maxBoxes, staleMs)
    if f[F_BYTES] then return true end
    if redis.call('ZCARD', P .. 'boxes') >= maxBoxes and not evict_one(now, staleMs) then
        return false
    end
    redis.call('HSET', P .. 'm:' .. name, 'bytes', 0, 'answered', 0)
    redis.call('ZADD', P .. 'boxes', now, name)
    redis.call('ZADD', P .. 'names', 0, name)
    f[F_BYTES], f[F_ANSWERED] = '0', '0'
    return true
end

-- A message this small rides on the wake-up of the waiting poll, which
-- then needs no take of its own: one round trip to queue, one (the next
-- poll) to acknowledge. Larger ones, and more than INLINE_BUDGET
-- bytes in one script, are fetched by a take, so that a node slow to read
-- its channel stays well below Redis' output buffer limit for subscribers
-- (32 MB by default), past which Redis would drop that link.
local INLINE_MAX = 8192
local INLINE_BUDGET = 262144
local inlineLeft  -- set by run at the start of each call

-- mark_answered counts an answer of message `id` of mailbox `m`, whose
-- hash read `f`.
local function mark_answered(m, f, id)
    if tonumber(id) <= tonumber(f[F_ANSWERED] or '0') then
        stat('messagesRedelivered', 1)
        redis.call('HINCRBY', m, 'redelivered', 1)
        flush(m, f)
    else
        hset_box(m, f, 'answered', id)
        f[F_ANSWERED] = id
    end
end

-- wake tells the node of the waiting poll of `name`, if any (its hash read
-- `f`), that a message is there. With `id` and `body`, the message just
-- queued, and `wasEmpty`, it hands that message over: a poll waits on an
-- empty mailbox only, so the message is the head.
local function wake(name, f, id, body, wasEmpty)
    if not f[F_WAITNODE] then return end
    local m = P .. 'm:' .. name
    local channel = P .. 'node:' .. f[F_WAITNODE]
    if wasEmpty and #body <= INLINE_MAX and #body <= inlineLeft then
        inlineLeft = inlineLeft - #body
        mark_answered(m, f, id)
        redis.call('HDEL', m, 'waitNode', 'waitConn', 'waitAt')
        redis.call('PUBLISH', channel, 'm ' .. f[F_WAITCONN] .. ' ' .. id .. ' ' .. #name .. ' ' ..
                                           name .. ' ' .. body)
        f[F_WAITNODE] = false
        return
    end
    redis.call('PUBLISH', channel, 'w ' .. f[F_WAITCONN] .. ' ' .. name)
end

-- next_id gives the next message id. A counter made anew (a first start,
-- or a Redis that lost its data) starts from the clock in microseconds,
-- above any id an earlier counter gave, so that an acknowledgement a peer
-- still owes from before can never remove a message it has not seen.
local function next_id()
    local id = redis.call('INCR', P .. 'seq')
    if id == 1 then
        local t = redis.call('TIME')
        redis.call('SET', P .. 'seq', t[1] .. string.format('%06d', tonumber(t[2])))
        id = redis.call('INCR', P .. 'seq')
    end
    return id_text(id)
end

-- push queues `body` in mailbox `name` (its hash read `f`, its queue
-- `length` long) at time `now`. The store-wide counts are the caller's to
-- write, once for all it pushed.
local function push(name, f, length, body, now)
    local id = next_id()
    redis.call('RPUSH', P .. 'q:' .. name, id)
    redis.call('HSET', P .. 'b:' .. name, id, body, 't:' .. id, now)
    redis.call('HINCRBY', P .. 'm:' .. name, 'bytes', #body)
    wake(name, f, id, body, length == 0)
end

-- count_sender counts a message of `sender` in mailbox `name`: one call
-- for a sender seen before, three for a new one past mostSenders.
local function count_sender(name, sender, mostSenders)
    local s = P .. 's:' .. name
    if redis.call('HINCRBY', s, sender, 1) == 1 and redis.call('HLEN', s) > mostSenders then
        redis.call('HDEL', s, sender)
        redis.call('HINCRBY', P .. 'm:' .. name, 'sendersOther', 1)
    end
end

-- popped counts `count` messages of `bytes` removed from mailbox `name`,
-- whose hash read `f`: values known already, kept in `f` (f.popped) for
-- the caller's next HSET of that hash (hset_box), or written by flush.
local function popped(f, count, bytes)
    if count == 0 then return end
    f[F_BYTES] = tonumber(f[F_BYTES]) - bytes
    f[F_DELIVERED] = tonumber(f[F_DELIVERED] or '0') + count
    f.popped = true
    stat('queuedBytes', -bytes)
    stat('messagesDelivered', count)
end

-- ack_upto removes every message up to id `upto`, on whatever connection,
-- and returns the head left (false: none; nil: not looked at). The
-- mailbox's counts are left in `f` for the caller to write (popped).
local function ack_upto(name, f, upto)
    local n = tonumber(upto)
    if not n then return nil end
    -- An id this mailbox never gave is from before it was made anew, or
    -- made up: it removes nothing. The newest id given is the queue's
    -- tail, or, with the queue empty, one that matters no more.
    local q = P .. 'q:' .. name
    if n > tonumber(f[F_ANSWERED] or '0') then
        local tail = redis.call('LINDEX', q, -1)
        if not tail or n > tonumber(tail) then return nil end
    end
    -- The head and the one after it, in one call: an acknowledgement most
    -- often removes the head only, and the next is then the head left.
    local b = P .. 'b:' .. name
    local count, bytes = 0, 0
    local head
    while true do
        local ids = redis.call('LRANGE', q, 0, 1)
        local k = 0
        while k < #ids and tonumber(ids[k + 1]) <= n do k = k + 1 end
        if k > 0 then
            redis.call('LPOP', q, k)
            local fields = {}
            for i = 1, k do
                bytes = bytes + redis.call('HSTRLEN', b, ids[i])
                fields[#fields + 1] = ids[i]
                fields[#fields + 1] = 't:' .. ids[i]
            end
            redis.call('HDEL', b, unpack(fields))
            count = count + k
        end
        if k < #ids then
            head = ids[k + 1]
            break
        end
        if #ids < 2 then
            head = false
            break
        end
    end
    popped(f, count, bytes)
    return head
end

-- A send id taken by mailbox NAME within the window: its key, or false
-- when the send has no id or ids are not kept.
local function sent_key(name, sendId, windowMs)
    if sendId == '' or windowMs <= 0 then return false end
    return P .. 'd:' .. sendId .. name
end

local function remember_sent(key, windowMs)
    if key then redis.call('SET', key, '1', 'PX', windowMs) end
end

-- The bytes the bound counts: those queued in mailboxes and the group
-- backlog's; then the mailboxes' bytes and messages queued alone, for a
-- caller that writes them back.
local function queued_bytes()
    local b = redis.call('HMGET', P .. 'stats', 'queuedBytes', 'backlogBytes', 'messagesQueued')
    local queued = tonumber(b[1] or '0')
    return queued + tonumber(b[2] or '0'), queued, tonumber(b[3] or '0')
end

-- drop_expired_backlog removes the backlog's entries sent `keep` ms or
-- more before `now`, and the backlog itself once it accepts no more and
-- holds nothing. Returns the entries left.
local function drop_expired_backlog(now, untilMs, keep)
    local bl, blb = P .. 'bl', P .. 'blb'
    local id = redis.call('LINDEX', bl, 0)
    while id and now - tonumber(redis.call('HGET', blb, 't:' .. id) or '0') >= keep do
        redis.call('LPOP', bl)
        stat('backlogBytes', -redis.call('HSTRLEN', blb, id))
        redis.call('HDEL', blb, id, 't:' .. id, 's:' .. id)
        id = redis.call('LINDEX', bl, 0)
    end
    local left = redis.call('LLEN', bl)
    if left == 0 and now >= untilMs then redis.call('DEL', P .. 'backlog', blb) end
    return left
end

-- join hands the backlog to mailbox `name` (its hash read `f`), which just
-- became a member, merged with what it holds by id: the ids come from one
-- counter as the sends are accepted, so a sender's group and direct sends
-- reach the name in the order it sent them.
local function join(name, f, now, windowMs)
    local b = redis.call('HMGET', P .. 'backlog', 'until', 'keep')
    if not b[1] then return end
    if drop_expired_backlog(now, tonumber(b[1]), tonumber(b[2])) == 0 then return end
    local m, q, blb = P .. 'm:' .. name, P .. 'q:' .. name, P .. 'blb'
    local ids = redis.call('LRANGE', P .. 'bl', 0, -1)
    local held = redis.call('LRANGE', q, 0, -1)
    local merged, i, j = {}, 1, 1
    local bytes = 0
    while i <= #held or j <= #ids do
        if j > #ids or (i <= #held and tonumber(held[i]) < tonumber(ids[j])) then
            merged[#merged + 1] = held[i]
            i = i + 1
        else
            local id = ids[j]
            local body = redis.call('HGET', blb, id)
            redis.call('HSET', P .. 'b:' .. name, id, body, 't:' .. id, now)
            bytes = bytes + #body
            -- The member took that send: its retry must not bring it again.
            local sid = redis.call('HGET', blb, 's:' .. id)
            if sid then remember_sent(sent_key(name, sid, windowMs), windowMs) end
            merged[#merged + 1] = id
            j = j + 1
        end
    end
    redis.call('DEL', q)
    -- In slices: unpack has a bound on its arguments.
    for k = 1, #merged, 1000 do
        redis.call('RPUSH', q, unpack(merged, k, math.min(k + 999, #merged)))
    end
    f[F_BYTES] = tonumber(f[F_BYTES] or '0') + bytes
    redis.call('HSET', m, 'bytes', f[F_BYTES])
    stat('queuedBytes', bytes)
    stat('messagesQueued', #ids)
end

-- take: ARGV name node conn maxBoxes retake ackUpTo staleMs windowMs
--   ackUpTo N: everything up to id N goes first (0: nothing yet); the
--     answer is not taken out: the head stays until a later poll
--     acknowledges it, and each answer after the first counts as redelivered
--   retake "1": the node's poll is already waiting and was woken; it is no new poll.
--   windowMs: the dedup window, for the backlog's send ids a new member takes.
-- Returns {"msg", id, body}, {"wait"}, {"full"} (too many mailboxes) or
-- {"replaced"} (a retake whose poll a newer one replaced).
local function take(name, node, conn, maxBoxes, retake, ackUpTo, staleMs, windowMs)
    local now = now_ms()
    local m = P .. 'm:' .. name
    local q = P .. 'q:' .. name
    local f = read_box(m)
    local head = nil  -- not looked at yet
    if f[F_BYTES] then head = ack_upto(name, f, ackUpTo) end
    local waitingHere = f[F_WAITNODE] == node and f[F_WAITCONN] == conn
    -- What the acknowledgement removed is written with the take's next
    -- write of the mailbox's hash (hset_box), before join writes it anew.
    if retake == '1' then
        if not waitingHere then
            flush(m, f)
            return {'replaced'}
        end
    else
        -- (A mailbox open refuses was missing: nothing was acknowledged.)
        if not open(name, f, now, maxBoxes, staleMs) then return {'full'} end
        if not f[F_MEMBER] then
            redis.call('SADD', P .. 'members', name)
            hset_box(m, f, 'member', '1')
            join(name, f, now, windowMs)
            head = nil  -- the backlog may have put a message before it
        end
        if f[F_WAITNODE] and not waitingHere then
            -- The older poll's client has most likely given up on it: only
            -- the newest poll waits, wherever it came in.
            redis.call('PUBLISH', P .. 'node:' .. f[F_WAITNODE], 'r ' .. f[F_WAITCONN] .. ' ' .. name)
            stat('pollsReplaced', 1)
        end
    end
    redis.call('ZADD', P .. 'boxes', now, name)
    if head == nil then head = redis.call('LINDEX', q, 0) end
    if head then
        mark_answered(m, f, head)
        if f[F_WAITNODE] then redis.call('HDEL', m, 'waitNode', 'waitConn', 'waitAt') end
        return {'msg', head, redis.call('HGET', P .. 'b:' .. name, head)}
    end
    hset_box(m, f, 'waitNode', node, 'waitConn', conn, 'waitAt', now)
    return {'wait'}
end

-- let_go forgets send id key `sent` (false: none) of a send refused with `why`.
local function let_go(sent, why)
    if sent then redis.call('DEL', sent) end
    return why
end

-- put: ARGV name body maxBoxes maxMessages maxBytes maxQueued staleMs sendId
-- windowMs sender mostSenders -> "ok" (a repeat of a send id taken
-- included), "boxes", "full" or "storefull" (all mailboxes at maxQueued)
local function put(name, body, maxBoxes, maxMessages, maxBytes, maxQueued, staleMs, sendId,
                   windowMs, sender, mostSenders)
    local sent = sent_key(name, sendId, windowMs)
    -- A repeat is answered as stored before any cap: it was stored, and
    -- its sender counted then. The id is kept at once (one call where a
    -- look and a write were two) and let go again if the send is refused.
    if sent and not redis.call('SET', sent, '1', 'NX', 'PX', windowMs) then return 'ok' end
    -- Before a mailbox is made or evicted for it: a refused send changes nothing.
    local bound, queued, messages = queued_bytes()
    if bound + #body > maxQueued then return let_go(sent, 'storefull') end
    local now = now_ms()
    local f = read_box(P .. 'm:' .. name)
    if not f[F_BYTES] and not open(name, f, now, maxBoxes, staleMs) then return let_go(sent, 'boxes') end
    local length = redis.call('LLEN', P .. 'q:' .. name)
    if length >= maxMessages or tonumber(f[F_BYTES]) + #body > maxBytes then return let_go(sent, 'full') end
    push(name, f, length, body, now)
    -- Nothing since queued_bytes wrote these two (open evicts empty mailboxes only).
    redis.call('HSET', P .. 'stats', 'queuedBytes', queued + #body, 'messagesQueued', messages + 1)
    count_sender(name, sender, mostSenders)
    return 'ok'
end

-- group: ARGV body maxMessages maxBytes maxQueued sendId windowMs sender
-- mostSenders epoch maxBacklog -> "ok", "full", "storefull", "backlogfull"
-- or "lost" (P.."epoch" is not the node's: Redis lost its data, the node
-- must look again before a group send may count on the membership); all
-- members or none, leaving out (of the checks too) those that took this
-- send id before. While a backlog is kept, the send also goes into it.
local function group(body, maxMessages, maxBytes, maxQueued, sendId, windowMs, sender, mostSenders,
                     epoch, maxBacklog)
    if redis.call('GET', P .. 'epoch') ~= epoch then return 'lost' end
    local members = {}
    for _, name in ipairs(redis.call('SMEMBERS', P .. 'members')) do
        local sent = sent_key(name, sendId, windowMs)
        if not (sent and redis.call('EXISTS', sent) == 1) then members[#members + 1] = name end
    end
    local boxes, lengths = {}, {}
    for i, name in ipairs(members) do
        boxes[i] = read_box(P .. 'm:' .. name)
        lengths[i] = redis.call('LLEN', P .. 'q:' .. name)
        if lengths[i] >= maxMessages or tonumber(boxes[i][F_BYTES] or '0') + #body > maxBytes then
            return 'full'
        end
    end
    local now = now_ms()
    local keep = false
    local b = redis.call('HMGET', P .. 'backlog', 'until', 'keep')
    local kept = sent_key('', sendId, windowMs)
    if b[1] and not (kept and redis.call('EXISTS', kept) == 1) then
        local left = drop_expired_backlog(now, tonumber(b[1]), tonumber(b[2]))
        keep = now < tonumber(b[1])
        if keep and left >= maxBacklog then return 'backlogfull' end
    end
    -- One copy per member, and the backlog's, count against the bound.
    local copies = #members + (keep and 1 or 0)
    if copies > 0 and queued_bytes() + #body * copies > maxQueued then return 'storefull' end
    for i, name in ipairs(members) do
        push(name, boxes[i], lengths[i], body, now)
        count_sender(name, sender, mostSenders)
        remember_sent(sent_key(name, sendId, windowMs), windowMs)
    end
    stat('queuedBytes', #body * #members)
    stat('messagesQueued', #members)
    if keep then
        local id = next_id()
        redis.call('RPUSH', P .. 'bl', id)
        redis.call('HSET', P .. 'blb', id, body, 't:' .. id, now)
        if sendId ~= '' then redis.call('HSET', P .. 'blb', 's:' .. id, sendId) end
        stat('backlogBytes', #body)
        remember_sent(kept, windowMs)
    end
    return 'ok'
end

-- epoch: ARGV known keepMs -> {"ok", EPOCH}, {"new", EPOCH} or {"lost", EPOCH}.
-- A node runs it at each connect, with the epoch it knew ("" at its first).
-- P.."epoch" missing at a node's first connect: a Redis never used, or one
-- used before epochs were kept; it is written. Missing at a later connect,
-- or another than the node knew: Redis lost its data (restarted without
-- it, a replica promoted without it), and with it the membership. The
-- first node to find it missing writes a new one and starts the group
-- backlog for `keepMs` (as a dispatcher that starts without members does),
-- so that the group sends of the time the peers take to poll again reach
-- them; every node that finds it changed is told so.
local function epoch(known, keepMs)
    local e = redis.call('GET', P .. 'epoch')
    if e and (known == '' or e == known) then return {'ok', e} end
    if not e then
        local t = redis.call('TIME')
        e = t[1] .. string.format('%06d', tonumber(t[2]))
        redis.call('SET', P .. 'epoch', e)
        if known == '' then return {'new', e} end
    end
    -- Once per epoch: a node that first came up on the emptied Redis wrote
    -- it without knowing of the loss.
    if keepMs > 0 and redis.call('HGET', P .. 'backlog', 'epoch') ~= e then
        redis.call('HSET', P .. 'backlog', 'until', now_ms() + keepMs, 'keep', keepMs, 'epoch', e)
    end
    return {'lost', e}
end

-- cancel: ARGV name node conn; the waiting poll of that connection ended.
local function cancel(name, node, conn)
    local m = P .. 'm:' .. name
    local w = redis.call('HMGET', m, 'waitNode', 'waitConn')
    if w[1] == node and w[2] == conn then
        redis.call('HDEL', m, 'waitNode', 'waitConn', 'waitAt')
        redis.call('ZADD', P .. 'boxes', 'XX', now_ms(), name)
    end
    return 'ok'
end

-- ackonly: ARGV name upto; acknowledges what the poller handled and takes
-- nothing (a closing peer's last word, or a node's acknowledgement under
-- the connection rule that no poll carried). Poll activity for the linger
-- time; makes no mailbox.
local function ackonly(name, upto)
    local f = read_box(P .. 'm:' .. name)
    if f[F_BYTES] then
        ack_upto(name, f, upto)
        flush(P .. 'm:' .. name, f)
        redis.call('ZADD', P .. 'boxes', 'XX', now_ms(), name)
    end
    return 'ok'
end

-- sweep: ARGV lingerMs staleMs -> {name, messages, ...} of the mailboxes
-- dropped with messages in them (the empty ones are only counted). A
-- mailbox with a waiting poll is in use, unless that poll is older than
-- staleMs (its node is gone).
local function sweep(lingerMs, staleMs)
    local now = now_ms()
    local b = redis.call('HMGET', P .. 'backlog', 'until', 'keep')
    if b[1] then drop_expired_backlog(now, tonumber(b[1]), tonumber(b[2])) end
    local names = redis.call('ZRANGEBYSCORE', P .. 'boxes', '-inf', now - lingerMs, 'LIMIT', 0, 1000)
    local lost = {}
    for _, name in ipairs(names) do
        local m = P .. 'm:' .. name
        local f = redis.call('HMGET', m, 'waitAt', 'bytes')
        local inUse = f[1] and now - tonumber(f[1]) < staleMs
        if not inUse then
            local count = redis.call('LLEN', P .. 'q:' .. name)
            local bytes = tonumber(f[2] or '0')
            stat('messagesDropped', count)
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

-- stats: -> {mailboxes, members, field, value, ...}; the messages queued
-- are those queued and neither delivered nor dropped (one counter fewer
-- to keep on every message).
local function stats()
    local out = {redis.call('ZCARD', P .. 'boxes'), redis.call('SCARD', P .. 'members')}
    local all = redis.call('HGETALL', P .. 'stats')
    local c = {}
    for i = 1, #all, 2 do
        out[#out + 1] = all[i]
        out[#out + 1] = all[i + 1]
        c[all[i]] = tonumber(all[i + 1])
    end
    out[#out + 1] = 'groupBacklog'
    out[#out + 1] = redis.call('LLEN', P .. 'bl')
    out[#out + 1] = 'queuedMessages'
    out[#out + 1] = id_text((c.messagesQueued or 0) - (c.messagesDelivered or 0) -
                                (c.messagesDropped or 0))
    return out
end

-- The admin API's views: they only read, so looking makes no mailbox,
-- counts as no poll and moves no mailbox in the line of those that give way.

-- box_info: {name, member, messages, bytes, oldestAgeMs, lastPollAgeMs,
-- pollHeld, delivered, redelivered} of mailbox `name` at `now` (an age of
-- -1: none), or nil when there is no such mailbox. Also hands back its
-- highest id answered.
local function box_info(name, now, staleMs)
    local f = redis.call('HMGET', P .. 'm:' .. name, 'bytes', 'member', 'waitAt', 'delivered',
                         'redelivered', 'answered')
    if not f[1] then return nil end
    local q = P .. 'q:' .. name
    local length = redis.call('LLEN', q)
    local oldest = -1
    if length > 0 then
        -- (A message with no time, queued before times were kept, counts as new.)
        local t = redis.call('HGET', P .. 'b:' .. name, 't:' .. redis.call('LINDEX', q, 0))
        oldest = t and math.max(0, now - tonumber(t)) or 0
    end
    -- A mailbox becomes a member on its first poll, and only then: its
    -- score in P.."boxes" is a poll's time from then on, before that its
    -- making's.
    local lastPoll = -1
    if f[2] then
        lastPoll = math.max(0, now - tonumber(redis.call('ZSCORE', P .. 'boxes', name) or now))
    end
    -- A waiting poll left by a node that died is held by nobody.
    local held = f[3] and now - tonumber(f[3]) < staleMs
    return {name, f[2] and 1 or 0, length, tonumber(f[1]), oldest, lastPoll, held and 1 or 0,
            tonumber(f[4] or '0'), tonumber(f[5] or '0')}, tonumber(f[6] or '0')
end

-- The most names on a page and messages in a description: a script holds
-- Redis' one thread while it runs.
local MOST_SHOWN = 1000

-- list: ARGV from to countFrom limit staleMs -> {matching, more, info...}
--   from, to: ZRANGEBYLEX bounds of the page (after the last name of the
--   page before, up to the end of the prefix); countFrom: from the start of
--   the prefix, for the names matching on every page. Names made or dropped
--   meanwhile move no other name: a walk repeats and skips none that exists
--   through it.
local function list(from, to, countFrom, limit, staleMs)
    limit = math.min(limit, MOST_SHOWN)
    local now = now_ms()
    local names = P .. 'names'
    local out = {redis.call('ZLEXCOUNT', names, countFrom, to), 0}
    local page = redis.call('ZRANGEBYLEX', names, from, to, 'LIMIT', 0, limit + 1)
    if #page > limit then out[2] = 1 end
    for i = 1, math.min(#page, limit) do
        local info = box_info(page[i], now, staleMs)
        if info then out[#out + 1] = info end
    end
    return out
end

-- describe: ARGV name messages staleMs -> {} (no such mailbox) or
-- {info, senders, {id, bytes, ageMs, answered}...} of its first messages,
-- oldest first; never a body. senders: {other, name, count, ...}, names in
-- byte order.
local function describe(name, messages, staleMs)
    local now = now_ms()
    local info, answered = box_info(name, now, staleMs)
    if not info then return {} end
    local senders = {tonumber(redis.call('HGET', P .. 'm:' .. name, 'sendersOther') or '0')}
    local counts = redis.call('HGETALL', P .. 's:' .. name)
    local order = {}
    for i = 1, #counts, 2 do order[#order + 1] = i end
    table.sort(order, function(a, b) return counts[a] < counts[b] end)
    for _, i in ipairs(order) do
        senders[#senders + 1] = counts[i]
        senders[#senders + 1] = tonumber(counts[i + 1])
    end
    local out = {info, senders}
    local shown = math.min(messages, MOST_SHOWN)
    if shown == 0 then return out end
    local b = P .. 'b:' .. name
    local ids = redis.call('LRANGE', P .. 'q:' .. name, 0, shown - 1)
    if #ids == 0 then return out end
    local fields = {}
    for i, id in ipairs(ids) do fields[i] = 't:' .. id end
    local times = redis.call('HMGET', b, unpack(fields))
    for i, id in ipairs(ids) do
        local age = times[i] and math.max(0, now - tonumber(times[i])) or 0
        out[#out + 1] = {id, redis.call('HSTRLEN', b, id), age,
                         tonumber(id) <= answered and 1 or 0}
    end
    return out
end

-- (A library's load sees no builtins: tonumber is looked up at the call.)
local function n(v) return tonumber(v) end
-- run answers one call, ARGV being its arguments.
local function run(ARGV)
    op, P = ARGV[1], ARGV[2]
    inlineLeft = INLINE_BUDGET
    if op == 'take' then
        return take(ARGV[3], ARGV[4], ARGV[5], n(ARGV[6]), ARGV[7], ARGV[8], n(ARGV[9]),
                    n(ARGV[10] or '0'))
    elseif op == 'put' then
        return put(ARGV[3], ARGV[4], n(ARGV[5]), n(ARGV[6]), n(ARGV[7]), n(ARGV[8]), n(ARGV[9]),
                   ARGV[10] or '', n(ARGV[11] or '0'), ARGV[12], n(ARGV[13]))
    elseif op == 'group' then
        return group(ARGV[3], n(ARGV[4]), n(ARGV[5]), n(ARGV[6]), ARGV[7] or '', n(ARGV[8] or '0'),
                     ARGV[9], n(ARGV[10]), ARGV[11], n(ARGV[12]))
    elseif op == 'epoch' then
        return epoch(ARGV[3], n(ARGV[4]))
    elseif op == 'cancel' then
        return cancel(ARGV[3], ARGV[4], ARGV[5])
    elseif op == 'ackonly' then
        return ackonly(ARGV[3], ARGV[4])
    elseif op == 'sweep' then
        return sweep(n(ARGV[3]), n(ARGV[4]))
    elseif op == 'stats' then
        return stats()
    elseif op == 'list' then
        return list(ARGV[3], ARGV[4], ARGV[5], n(ARGV[6]), n(ARGV[7]))
    elseif op == 'describe' then
        return describe(ARGV[3], n(ARGV[4]), n(ARGV[5]))
    end
    return redis.error_reply('unknown operation ' .. tostring(op))
end

-- Only a library's load has register_function (and QOR_FUNCTION, put
-- before this text by the node).
if redis.register_function then
    redis.register_function(QOR_FUNCTION, function(_, args) return run(args) end)
else
    return run(ARGV)
end
