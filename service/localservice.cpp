/*
 * Runs an HTTP or HTTPS server that imitates the player's backend: it issues device tokens,
 * activates devices, hands out day schedules and streams songs. Each request enters through one
 * handler, which records it, looks for a matching script, and then sends either the scripted
 * answer or the built-in one. Larger bodies go out piece by piece, and the request's record is
 * updated as they do. One mutex guards scripts, records, devices and the current schedule; a
 * second one, with a condition variable, lets a stop cut short the waits of running answers. The
 * mutexes are not recursive, so code that holds the first must not call a method that locks it.
 */
#include "localservice.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace localservice {

namespace {

bool sameName(const std::string &a, const std::string &b) {
    // The four-iterator form also compares lengths, so a name that is merely a prefix of the other
    // does not match. The casts matter because tolower is undefined for negative char values.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// Headers that the server library adds to a request by itself.
bool isConnectionInfo(const std::string &name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}

const std::vector<Song> &testSongs() {
    // Generated on first use and shared by later services in the process; copying the songs copies
    // only the pointers to their bytes.
    static const std::vector<Song> songs = generatedSongs({6000, 7000, 8000});
    return songs;
}

int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int localOffsetMinutes() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // tm_gmtoff is in seconds east of UTC, so 7200 becomes 120. It includes daylight saving time
    // as in force now.
    return static_cast<int>(local.tm_gmtoff / 60);
}

// Fills the file from a linear congruential generator with a fixed seed, so each service instance
// serves identical bytes. The state wraps at 32 bits by unsigned arithmetic.
std::string publicFileBytes() {
    std::string bytes(LocalService::PublicFileSize, '\0');
    uint32_t state = 0x2545f491;
    for (char &c : bytes) {
        state = state * 1664525u + 1013904223u;
        // Takes the top byte because the low bits of such a generator repeat after very short
        // periods.
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

// Tells whether a body needs piecewise sending. A chunkPause alone does not count, as there would
// be no pieces to pause between; a dropAfterBytes of 0 does count, since the test is whether the
// optional is set.
bool isPaced(const ScriptedAnswer *pacing) {
    return pacing && (pacing->chunkSize > 0 || pacing->dropAfterBytes);
}

} // namespace

std::optional<std::string> RecordedRequest::header(const std::string &name) const {
    for (const auto &[key, value] : headers) {
        if (sameName(key, name))
            return value;
    }
    return std::nullopt;
}

LocalService::LocalService(ServiceConfig config)
    : m_config(std::move(config))
    , m_publicFile(publicFileBytes()) {
    // Reads m_config, not the parameter, which has been moved from. Revision numbers start at 1
    // and replanSchedule() counts on from there.
    m_schedule = std::make_shared<const Schedule>(
        m_config.songs.empty() ? testSongs() : m_config.songs, 1, m_config.heldBack);
    for (const std::string &code : m_config.activationCodes)
        m_devices.emplace(code, Device{});
}

LocalService::~LocalService() {
    stop();
}

void LocalService::start() {
    if (m_server)
        throw std::logic_error("the local service runs already");
    // A certificate without a key, or the reverse, gives plain HTTP. baseUrl() repeats this
    // condition, so the two must change together.
    const bool tls = !m_config.tlsCertPath.empty() && !m_config.tlsKeyPath.empty();
    if (tls)
        m_server = std::make_unique<httplib::SSLServer>(m_config.tlsCertPath.c_str(),
                                                        m_config.tlsKeyPath.c_str());
    else
        m_server = std::make_unique<httplib::Server>();
    if (!m_server->is_valid()) {
        m_server.reset();
        throw std::runtime_error("the local service cannot use its TLS certificate or key");
    }
    // Answering in the pre-routing handler bypasses the library's own routing, so unknown paths
    // and unusual methods are recorded and scriptable too.
    m_server->set_pre_routing_handler(
        [this](const httplib::Request &request, httplib::Response &response) {
            handle(request, response);
            return httplib::Server::HandlerResponse::Handled;
        });

    // Binding happens here rather than on the thread, so that a failure can be thrown to the
    // caller and port() is known when start() returns. Failure of either kind leaves -1.
    m_port = m_config.port == 0 ? m_server->bind_to_any_port(m_config.host)
             : m_server->bind_to_port(m_config.host, m_config.port) ? m_config.port
                                                                    : -1;
    if (m_port <= 0) {
        m_server.reset();
        throw std::runtime_error("the local service cannot listen on " + m_config.host + ":" +
                                 std::to_string(m_config.port));
    }
    {
        std::lock_guard lock(m_stopMutex);
        // Needed for a restart: after an earlier stop() the flag is still set, and every pause()
        // would end at once.
        m_stopping = false;
    }
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // The server's stop() acts only once it runs: a service stopped before its thread got that
    // far would leave the thread in accept() for ever, and stop() waiting for it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!m_server->is_running()) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the local service did not start listening");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Wakes the waiting answers first, then stops the server and joins its thread, and only then
// destroys the server that the thread uses. Calling it again, or before start(), does nothing.
void LocalService::stop() {
    if (!m_server)
        return;
    {
        // Setting the flag under the mutex keeps a pause() from missing the notification between
        // checking the flag and falling asleep.
        std::lock_guard lock(m_stopMutex);
        m_stopping = true;
    }
    m_stopCondition.notify_all();
    m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
    m_server.reset();
}

std::string LocalService::baseUrl() const {
    const bool tls = !m_config.tlsCertPath.empty() && !m_config.tlsKeyPath.empty();
    return std::string(tls ? "https://" : "http://") + m_config.host + ":" + std::to_string(m_port);
}

// Replaces an earlier script of the same path together with its remaining count.
void LocalService::script(const std::string &path, ScriptedAnswer answer) {
    std::lock_guard lock(m_mutex);
    m_scripts[path] = std::move(answer);
}

void LocalService::scriptSong(const std::string &songID, ScriptedAnswer answer) {
    std::lock_guard lock(m_mutex);
    m_songScripts[songID] = std::move(answer);
}

void LocalService::clearScripts() {
    std::lock_guard lock(m_mutex);
    m_scripts.clear();
    m_songScripts.clear();
}

// Returns a copy; for a body still going out, call again to see its progress.
std::vector<RecordedRequest> LocalService::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

// Leaves m_requestCount alone, so a body still being sent for a dropped record cannot be credited
// to a newer request.
void LocalService::clearRequests() {
    std::lock_guard lock(m_mutex);
    m_requests.clear();
}

// Hashes a fixed prefix and the code with 64-bit FNV-1a, xor before multiply, wrapping on
// overflow. Nothing is stored: changing the prefix or a constant changes every token. The text is
// "dt-" plus 16 hex digits, 19 characters and the terminator, which fits the buffer.
std::string LocalService::tokenForCode(const std::string &code) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : "melodeck-local-service:" + code) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    char text[24];
    std::snprintf(text, sizeof text, "dt-%016llx", static_cast<unsigned long long>(hash));
    return text;
}

void LocalService::addActivationCode(const std::string &code) {
    std::lock_guard lock(m_mutex);
    // emplace keeps an existing entry, so adding a known code again does not undo its activation.
    // Removing it first does, and the token stays the same.
    m_devices.emplace(code, Device{});
}

void LocalService::removeActivationCode(const std::string &code) {
    std::lock_guard lock(m_mutex);
    m_devices.erase(code);
}

bool LocalService::isActivated(const std::string &code) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_devices.find(code);
    return it != m_devices.end() && it->second.activated;
}

std::shared_ptr<const Schedule> LocalService::schedule() const {
    std::lock_guard lock(m_mutex);
    return m_schedule;
}

void LocalService::replanSchedule() {
    std::lock_guard lock(m_mutex);
    // Builds a new schedule instead of altering the old one, so holders of a pointer from
    // schedule() keep a consistent view. Songs carry over, but slot ids change their prefix, for
    // example from "r1-" to "r2-".
    m_schedule = std::make_shared<const Schedule>(m_schedule->songs(), m_schedule->revision() + 1,
                                                  m_schedule->heldBack());
}

void LocalService::handle(const httplib::Request &request, httplib::Response &response) {
    RecordedRequest record;
    record.receivedAt = std::chrono::system_clock::now();
    record.method = request.method;
    record.path = request.path;
    if (const size_t question = request.target.find('?'); question != std::string::npos)
        record.query = request.target.substr(question + 1);
    for (const auto &[name, value] : request.headers) {
        if (!isConnectionInfo(name))
            record.headers.emplace_back(name, value);
    }
    // Done before m_mutex is taken, because schedule() locks it itself.
    if (request.path == paths::GetSong) {
        if (const std::optional<ScheduleItem> item =
                schedule()->findItem(request.get_header_value("playlist-id")))
            record.songID = item->songID;
    }

    std::optional<ScriptedAnswer> scripted;
    uint64_t sequence = 0;
    {
        std::lock_guard lock(m_mutex);
        // Numbering and appending happen under one lock, which keeps m_requests in ascending
        // sequence; the backward searches below rely on that. The local copy is needed because the
        // record is moved away.
        sequence = record.sequence = ++m_requestCount;
        // Takes the script's answer, counting it against the script's times.
        auto take = [&scripted](std::map<std::string, ScriptedAnswer> &scripts,
                                const std::string &key) {
            const auto it = scripts.find(key);
            if (it == scripts.end() || it->second.times == 0)
                return false;
            // Copied before the count goes down. With times 2 the count runs 2, 1, 0, and the
            // third request finds no script; a negative count is never lowered.
            scripted = it->second;
            if (it->second.times > 0)
                --it->second.times;
            return true;
        };
        // The path's script also gets its turn when the song's script has used up its times.
        if (record.songID.empty() || !take(m_songScripts, record.songID))
            take(m_scripts, request.path);
        // Recorded before any delay or answer, so a request shows up in requests() while its
        // client is still waiting.
        m_requests.push_back(std::move(record));
    }
    if (scripted && scripted->ownAnswer) {
        // answerOwn() knows no header delay, so it is served here, with m_mutex released so that
        // other requests proceed. A stop during the wait gives 503.
        if (scripted->delayBeforeHeaders.count() > 0 && !pause(scripted->delayBeforeHeaders)) {
            response.status = 503;
            return;
        }
        answerOwn(request, response, sequence, &*scripted);
    } else if (scripted) {
        answerScripted(request, response, *scripted, sequence);
    } else {
        answerOwn(request, response, sequence);
    }
}

void LocalService::noteBodyBrokenOff(uint64_t sequence) {
    std::lock_guard lock(m_mutex);
    for (auto it = m_requests.rbegin(); it != m_requests.rend(); ++it) {
        if (it->sequence == sequence) {
            // Keeps the first moment if called again.
            if (it->body && !it->body->brokenOffAt)
                it->body->brokenOffAt = std::chrono::system_clock::now();
            return;
        }
        // Sequences only fall from here on, so the record has been cleared.
        if (it->sequence < sequence)
            return;
    }
}

void LocalService::noteBodySent(uint64_t sequence, uint64_t size, size_t bytes) {
    std::lock_guard lock(m_mutex);
    // Recent requests are at the end; a record dropped by clearRequests() is not found.
    for (auto it = m_requests.rbegin(); it != m_requests.rend(); ++it) {
        if (it->sequence == sequence) {
            // The first call, made with 0 bytes before sending starts, creates the entry; a body
            // dropped before its first byte thus still shows its announced size with nothing sent.
            if (!it->body)
                it->body = SentBody{size, 0, std::nullopt};
            it->body->sent += bytes;
            return;
        }
        if (it->sequence < sequence)
            return;
    }
}

void LocalService::answerScripted(const httplib::Request &, httplib::Response &response,
                                  const ScriptedAnswer &answer, uint64_t sequence) {
    if (answer.delayBeforeHeaders.count() > 0 && !pause(answer.delayBeforeHeaders)) {
        response.status = 503;
        return;
    }
    response.status = answer.status;
    for (const auto &[name, value] : answer.headers)
        response.set_header(name, value);
    const std::string contentType = answer.contentType.empty() ? "text/plain" : answer.contentType;
    if (answer.repeatedBodyBytes) {
        sendRepeatedBody(response, answer, contentType, sequence);
        return;
    }
    // Unpaced bodies are left to the library and get no SentBody entry.
    if (!isPaced(&answer)) {
        if (!answer.body.empty())
            response.set_content(answer.body, contentType);
        return;
    }
    sendBody(response, std::make_shared<const std::string>(answer.body), contentType, &answer,
             sequence);
}

void LocalService::sendRepeatedBody(httplib::Response &response, const ScriptedAnswer &answer,
                                    const std::string &contentType, uint64_t sequence) {
    const uint64_t size = *answer.repeatedBodyBytes;
    noteBodySent(sequence, size, 0);
    // One piece of the pattern, long enough to fill a chunk from any offset into it.
    const size_t chunkSize = answer.chunkSize > 0 ? answer.chunkSize : 64 * 1024;
    // An empty unit would keep the loop below from ever ending, hence the single space.
    const std::string unit = answer.body.empty() ? std::string(" ") : answer.body;
    auto pattern = std::make_shared<std::string>();
    // Example: body "abc" with chunks of 4 needs at least 7 characters and gets 9. The second
    // chunk starts at offset 4, 4 mod 3 is 1, and "bcab" correctly continues "abca".
    while (pattern->size() < chunkSize + unit.size())
        *pattern += unit;
    // The library calls this repeatedly after the handler has returned, so everything but the
    // service itself is captured by value; length is what remains of the body.
    response.set_content_provider(
        size, contentType,
        [this, pattern, unitSize = unit.size(), size, sequence, chunkSize,
         chunkPause = answer.chunkPause](size_t offset, size_t length, httplib::DataSink &sink) {
            if (offset > 0 && chunkPause.count() > 0 && !pause(chunkPause))
                return false;
            const size_t n = std::min(chunkSize, length);
            if (!sink.write(pattern->data() + offset % unitSize, n)) {
                noteBodyBrokenOff(sequence);
                return false;
            }
            noteBodySent(sequence, size, n);
            return true;
        });
}

void LocalService::sendBody(httplib::Response &response, std::shared_ptr<const std::string> body,
                            const std::string &contentType, const ScriptedAnswer *pacing,
                            uint64_t sequence) {
    const size_t size = body->size();
    noteBodySent(sequence, size, 0);
    // Stands in when there is no pacing: 64 KiB pieces without pauses, so progress is still noted
    // as the body goes out.
    ScriptedAnswer unpaced;
    unpaced.chunkSize = 64 * 1024;
    if (!isPaced(pacing))
        pacing = &unpaced;
    response.set_content_provider(
        size, contentType,
        [this, body = std::move(body), size, sequence, chunkSize = pacing->chunkSize,
         chunkPause = pacing->chunkPause, dropAfterBytes = pacing->dropAfterBytes](
            size_t offset, size_t length, httplib::DataSink &sink) {
            // Returning false makes the library close the connection short of the announced
            // length. This is not noted as broken off, which is reserved for a connection that
            // refuses data.
            if (dropAfterBytes && offset >= *dropAfterBytes)
                return false;
            if (offset > 0 && chunkPause.count() > 0 && !pause(chunkPause))
                return false;
            size_t n = chunkSize > 0 ? std::min(chunkSize, length) : length;
            // Trims the last piece to the limit: with 65536-byte chunks and a drop after 100000,
            // the pieces are 65536 and 34464 bytes, and the next call ends the body.
            if (dropAfterBytes)
                n = std::min(n, *dropAfterBytes - offset);
            if (!sink.write(body->data() + offset, n)) {
                noteBodyBrokenOff(sequence);
                return false;
            }
            noteBodySent(sequence, size, n);
            return true;
        });
}

void LocalService::answerOwn(const httplib::Request &request, httplib::Response &response,
                             uint64_t sequence, const ScriptedAnswer *pacing) {
    const std::string &path = request.path;
    const bool isGet = request.method == "GET";

    if (path == paths::GetToken) {
        if (request.method != "HEAD") {
            response.status = 405;
            return;
        }
        const std::string code = request.get_header_value("code");
        // Held until the answer is complete; tokenForCode() takes no lock and may be called here,
        // codeForToken() may not. Asking for a token changes no state, so it can be repeated until
        // activation.
        std::lock_guard lock(m_mutex);
        const auto device = m_devices.find(code);
        if (device == m_devices.end()) {
            response.status = m_config.unknownCode == UnknownCode::Forbidden ? 403 : 200;
        } else if (device->second.activated) {
            response.status = 409;
        } else {
            response.status = 200;
            response.set_header("device-token", tokenForCode(code));
        }
        return;
    }

    if (path == paths::Activate && isGet) {
        const std::string code = request.get_header_value("code");
        const std::string token = request.get_header_value("device-token");
        std::lock_guard lock(m_mutex);
        const auto device = m_devices.find(code);
        // Checked before the activation state, so a wrong token gets 403 even for an activated
        // device.
        if (device == m_devices.end() || token != tokenForCode(code)) {
            response.status = 403;
            return;
        }
        if (device->second.activated) {
            response.status = 409;
            return;
        }
        // Check and change share one lock, so of two simultaneous activations one succeeds and the
        // other gets 409.
        device->second.activated = true;
        device->second.createdMs = nowMs();
        // The last four characters, so "AB123456" gives "3456"; shorter codes are used whole.
        const std::string suffix = code.size() > 4 ? code.substr(code.size() - 4) : code;
        response.set_content("{\"name\":\"Local device " + suffix + "\",\"id\":\"dev-" + code +
                                 "\",\"created\":" + std::to_string(device->second.createdMs) +
                                 ",\"timezoneOffset\":" + std::to_string(localOffsetMinutes()) +
                                 ",\"playlistID\":\"main\"}",
                             "application/json");
        return;
    }

    if (path == paths::Playlist && isGet) {
        if (!codeForToken(request.get_header_value("device-token"))) {
            response.status = 403;
            return;
        }
        const std::string dayText = request.get_header_value("days-from-era");
        int64_t day = 0;
        const auto [end, error] =
            std::from_chars(dayText.data(), dayText.data() + dayText.size(), day);
        // The whole text must be a number in range: "12x", "+5" and an overflowing value are
        // refused, while a negative day parses.
        if (dayText.empty() || error != std::errc() || end != dayText.data() + dayText.size()) {
            response.status = 400;
            return;
        }
        // With daysAhead 2 and today as day 100, day 102 is the last with slots and 103 gives
        // "[]". Past days are not limited.
        const bool planned = !m_config.daysAhead || day <= dayIndex(nowMs()) + *m_config.daysAhead;
        response.set_content(planned ? toJson(schedule()->day(day)) : "[]", "application/json");
        return;
    }

    if (path == paths::GetSong && isGet) {
        if (!codeForToken(request.get_header_value("device-token"))) {
            response.status = 403;
            return;
        }
        // One snapshot serves both lookups. It also owns the Song that the pointer below refers
        // to, so a concurrent replanSchedule() cannot free it.
        const std::shared_ptr<const Schedule> current = schedule();
        const std::optional<ScheduleItem> item =
            current->findItem(request.get_header_value("playlist-id"));
        const Song *song = item ? current->findSong(item->songID) : nullptr;
        if (!song) {
            response.status = 409;
            return;
        }
        sendBody(response, song->mp3, "audio/mpeg", pacing, sequence);
        return;
    }

    if (path == paths::PublicFile && isGet) {
        sendBody(response, std::make_shared<const std::string>(m_publicFile), "application/zip",
                 pacing, sequence);
        return;
    }

    // Also reached by known paths asked with a method other than GET, apart from get-token, which
    // answers 405 itself.
    response.status = 404;
}

// Tokens are not stored, so it derives the token of each known code and compares. Removing a code
// therefore invalidates its token at once.
std::optional<std::string> LocalService::codeForToken(const std::string &token) const {
    std::lock_guard lock(m_mutex);
    for (const auto &entry : m_devices) {
        if (tokenForCode(entry.first) == token)
            return entry.first;
    }
    return std::nullopt;
}

bool LocalService::pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(m_stopMutex);
    // wait_for returns the predicate's value: true means the service is stopping, false that the
    // full time passed, hence the negation. If the stop came earlier, it returns without waiting.
    return !m_stopCondition.wait_for(lock, duration, [this] { return m_stopping; });
}

} // namespace localservice
