/*
 * Turns a filled-in set of counters into the text a Prometheus scrape reads. Text writes one
 * metric family after another into a single stream: plain integers go through a small local
 * helper, while families with labels, fractions or histogram buckets are written out by hand.
 * Requests looks up a single route and status in the same map that Text prints at its end. Both
 * only read the struct and take no lock, so nothing may change it while they run.
 */
#include "dispatcher/common/QORMsgMetrics.h"

#include <sstream>

#include "dispatcher/store/QORMsgStore.h"

std::uint64_t QORMsgMetrics::Requests(const std::string& route, int status) const {
    // Uses find, as operator[] would insert a missing pair and cannot be called on a const map. A
    // pair that was never counted reads as 0.
    auto it = requests.find({route, status});
    return it == requests.end() ? 0 : it->second;
}

std::string QORMsgMetrics::Text() const {
    // Doubles go out with the stream's default of six significant digits: 0.0123456789 becomes
    // 0.0123457.
    std::ostringstream out;
    // Writes a whole family with its one unlabelled sample. The help text is not escaped, so it
    // must hold no line break or backslash. The value is an integer: a fraction passed here would
    // lose its part after the point.
    auto one = [&](const char* name, const char* type, const char* help, std::uint64_t v) {
        out << "# HELP " << name << ' ' << help << '\n'
            << "# TYPE " << name << ' ' << type << '\n'
            << name << ' ' << v << '\n';
    };
    // A "gauge" may rise and fall, while a "counter" only rises until a restart; queries such as
    // rate() depend on that, so the type must match how the member is kept.
    one("qor_dispatcher_mailboxes", "gauge", "Mailboxes that exist.", mailboxes);
    one("qor_dispatcher_members", "gauge", "Mailboxes that polled: members of the group.", members);
    one("qor_dispatcher_queued_messages", "gauge", "Messages waiting in all mailboxes.",
        queuedMessages);
    one("qor_dispatcher_queued_bytes", "gauge", "Bytes of the messages waiting.", queuedBytes);
    one("qor_dispatcher_held_polls", "gauge", "Polls waiting for a message.", heldPolls);
    one("qor_dispatcher_connections", "gauge", "Open connections.", connections);
    one("qor_dispatcher_group_backlog_messages", "gauge",
        "Group sends kept for peers not seen since the start.", groupBacklog);
    one("qor_dispatcher_messages_queued_total", "counter",
        "Messages put into a mailbox (a group send counts once per member).", messagesQueued);
    one("qor_dispatcher_messages_delivered_total", "counter",
        "Messages acknowledged by their poller and removed.", messagesDelivered);
    one("qor_dispatcher_messages_redelivered_total", "counter",
        "Messages answered again after an unacknowledged answer.", messagesRedelivered);
    one("qor_dispatcher_messages_rejected_total", "counter",
        "Sends refused: body too large, mailbox full, too many mailboxes, too many bytes queued.",
        messagesRejected);
    one("qor_dispatcher_messages_dropped_total", "counter",
        "Messages thrown away with a mailbox that expired.", messagesDropped);
    one("qor_dispatcher_mailboxes_dropped_total", "counter",
        "Mailboxes dropped after nobody polled them for the linger time.", mailboxesDropped);
    one("qor_dispatcher_polls_replaced_total", "counter",
        "Held polls answered 409 because a newer poll for the same name came.", pollsReplaced);
    // The fact is in the label and the value is a constant 1, the usual form for text in
    // Prometheus, whose samples are numbers. The name goes between the quotes unescaped, so it
    // must hold no quote, backslash or line break.
    out << "# HELP qor_dispatcher_store_info Where the mailboxes live.\n"
        << "# TYPE qor_dispatcher_store_info gauge\n"
        << "qor_dispatcher_store_info{store=\"" << store << "\"} 1\n";
    one("qor_dispatcher_store_up", "gauge", "1 when the mailbox store can be reached.",
        storeUp ? 1 : 0);
    one("qor_dispatcher_store_reconnects_total", "counter",
        "Connections to the mailbox store made again after a loss.", storeReconnects);
    // The adjacent literals join into one string without a break, as a HELP entry has to stay on
    // one line.
    one("qor_dispatcher_store_data_lost_total", "counter",
        "Times the mailbox store was found without its data (a Redis restarted without it): "
        "the group's membership was lost and a group backlog started.",
        storeDataLost);
    one("qor_dispatcher_store_in_flight", "gauge",
        "Requests sent to the mailbox store and not answered yet.", storeInFlight);
    // Written by hand because the value is a double: the helper would turn a wait of 0.25 seconds
    // into 0.
    out << "# HELP qor_dispatcher_store_oldest_in_flight_seconds How long the oldest request "
           "to the mailbox store not answered yet has waited.\n"
        << "# TYPE qor_dispatcher_store_oldest_in_flight_seconds gauge\n"
        << "qor_dispatcher_store_oldest_in_flight_seconds " << storeOldestInFlightSeconds << '\n';
    one("qor_dispatcher_store_busy_total", "counter",
        "Sends answered 503 \"store busy\": the store's oldest request out had waited longer "
        "than --store-busy-ms.",
        storeBusy);
    // A histogram is one family: the bucket, sum and count samples below share this single HELP
    // and TYPE and must follow it directly.
    out << "# HELP qor_dispatcher_store_round_trip_seconds Time from a request to the mailbox "
           "store to its answer.\n"
        << "# TYPE qor_dispatcher_store_round_trip_seconds histogram\n";
    // Nothing is summed here, though the format wants cumulative buckets, so each element must
    // already count all round trips up to its bound. With two under the first bound and one more
    // under the second, the elements have to be 2 and 3. The bucket constant must not exceed the
    // array's ten elements.
    for (std::size_t i = 0; i < QORMsgStore::kRoundTripBuckets; ++i) {
        out << "qor_dispatcher_store_round_trip_seconds_bucket{le=\""
            << QORMsgStore::kRoundTripBounds[i] << "\"} " << storeRoundTripBuckets[i] << '\n';
    }
    // The +Inf bucket takes in every round trip, so it must equal the count, and both print the
    // same member. Sum divided by count is the mean: 0.5 seconds over 100 round trips is 5 ms.
    out << "qor_dispatcher_store_round_trip_seconds_bucket{le=\"+Inf\"} " << storeRoundTrips << '\n'
        << "qor_dispatcher_store_round_trip_seconds_sum " << storeRoundTripSeconds << '\n'
        << "qor_dispatcher_store_round_trip_seconds_count " << storeRoundTrips << '\n';
    one("qor_dispatcher_mailboxes_evicted_total", "counter",
        "Empty mailboxes removed to make room for a new name in a full table.", mailboxesEvicted);
    one("qor_dispatcher_connections_evicted_total", "counter",
        "Idle connections, and ones still in their TLS handshake, closed to make room for "
        "a new one at the connection cap.",
        connectionsEvicted);
    one("qor_dispatcher_auth_missing_total", "counter",
        "Requests answered 401: no token or certificate.", authMissing);
    one("qor_dispatcher_auth_refused_total", "counter",
        "Requests answered 403: a bad, expired or foreign token or certificate.", authRefused);
    one("qor_dispatcher_auth_slowed_total", "counter",
        "Refusals answered 429 at once because their address was refused too often.", authSlowed);
    one("qor_dispatcher_sends_beyond_rights_total", "counter",
        "Sends answered 403: their token's rights do not cover the receiver.", sendsBeyondRights);
    one("qor_dispatcher_requests_failed_internal_total", "counter",
        "Requests whose reading or handling failed inside the dispatcher (an exception): "
        "answered 500 where still possible, their connection closed.",
        requestsFailedInternal);
    one("qor_dispatcher_handlers_failed_internal_total", "counter",
        "Exceptions caught in the dispatcher's accepts and timers (memory ran out, most "
        "likely): the accept is made again, the timer armed again, the server runs on.",
        handlersFailedInternal);
    one("qor_dispatcher_threads", "gauge", "I/O threads serving the connections.", threads);
    out << "# HELP qor_dispatcher_thread_requests_total Requests answered, by I/O thread.\n"
        << "# TYPE qor_dispatcher_thread_requests_total counter\n";
    // Goes by the vector's size, not by the `threads` member, and the index becomes the label. An
    // empty vector leaves the family with its header lines only.
    for (std::size_t i = 0; i < threadRequests.size(); ++i) {
        out << "qor_dispatcher_thread_requests_total{thread=\"" << i << "\"} " << threadRequests[i]
            << '\n';
    }
    out << "# HELP qor_dispatcher_requests_total Requests answered, by route and status.\n"
        << "# TYPE qor_dispatcher_requests_total counter\n";
    // The map is sorted by route, then status, so the order is the same at each scrape: poll 200,
    // poll 409, probe 200. Only pairs present in the map get a line, and the route is printed
    // unescaped, so it should be a fixed label and not text from a request.
    for (const auto& [key, count] : requests) {
        out << "qor_dispatcher_requests_total{route=\"" << key.first << "\",status=\"" << key.second
            << "\"} " << count << '\n';
    }
    return out.str();
}
