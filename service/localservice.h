#pragma once

// The local music service: a real HTTP(S) server on its own threads that answers the player's
// requests, for tests (in-process) and for the demo (the melodeck-service program).

#include "catalog.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace localservice {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// An answer given in place of the service's own for one request path.
struct ScriptedAnswer {
    int status = 200;
    HeaderList headers;
    std::string body;
    /// Sent as Content-Type; none when empty.
    std::string contentType = "text/plain";
    /// Wait before the status line is written.
    std::chrono::milliseconds delayBeforeHeaders{0};
    /// When above 0 the body goes out in pieces of this many bytes, chunkPause apart.
    size_t chunkSize = 0;
    std::chrono::milliseconds chunkPause{0};
    /// Close the connection after this many body bytes although Content-Length promised more.
    std::optional<size_t> dropAfterBytes;
    /// A body of this many bytes, `body` repeated, made as it goes out rather than held: for
    /// answers larger than a test would keep in memory. Content-Length announces all of it.
    std::optional<uint64_t> repeatedBodyBytes;
    /// Give the service's own answer, only delayed by delayBeforeHeaders and, for songs and the
    /// public test file, paced by chunkSize, chunkPause and dropAfterBytes; status, headers,
    /// body and contentType of the script are not used. For answers that depend on the request.
    bool ownAnswer = false;
    /// How many requests the script answers before the service's own behaviour returns;
    /// negative: all of them.
    int times = -1;
};

/// A body that the service sent through its own writer (songs, the public file, paced scripts).
struct SentBody {
    uint64_t size = 0; ///< as Content-Length announced it
    uint64_t sent = 0; ///< bytes handed to the connection
    /// When the sending stopped early because the connection refused more (the client closed
    /// it); none while it goes on or after a complete body.
    std::optional<std::chrono::system_clock::time_point> brokenOffAt;
    bool complete() const { return sent == size; }
};

/// A request as it arrived.
struct RecordedRequest {
    /// 1 for the first request the service received, counting on across clearRequests().
    uint64_t sequence = 0;
    std::string method;
    std::string path;
    std::string query;  ///< the part after "?", empty without one
    HeaderList headers; ///< names as sent, sorted by name (the server does not keep the order)
    /// When the service had read the request's headers (wall clock, as the player's own).
    std::chrono::system_clock::time_point receivedAt;
    /// For get-song: the song of the slot that "playlist-id" names; empty for an unknown slot.
    std::string songID;
    /// How much of the answer's body went out, as far as the service sent it by then.
    std::optional<SentBody> body;

    /// First value of a header, names compared without regard to case.
    std::optional<std::string> header(const std::string &name) const;
};

/// How the service answers a device-token request for a code that it does not know.
enum class UnknownCode {
    NoToken,  ///< 200 without a "device-token" header
    Forbidden ///< 403
};

struct ServiceConfig {
    std::string host = "127.0.0.1";
    int port = 0; ///< 0: any free port
    /// PEM files; the service speaks https when both are set.
    std::string tlsCertPath;
    std::string tlsKeyPath;
    std::vector<std::string> activationCodes;
    /// The catalogue; empty: short generated tone songs (fast to make, for tests).
    std::vector<Song> songs;
    /// Days after today that have a schedule; none: every day has one.
    std::optional<int> daysAhead = 2;
    UnknownCode unknownCode = UnknownCode::NoToken;
    /// Songs that no slot plays before a moment (see HeldBackSong).
    std::vector<HeldBackSong> heldBack;
};

/// The paths that the service answers.
namespace paths {
inline constexpr const char *GetToken = "/api/v1/device/get-token";
inline constexpr const char *Activate = "/api/v1/device/activate";
inline constexpr const char *Playlist = "/api/v1/playlist/get";
inline constexpr const char *GetSong = "/api/v1/playlist/get-song";
inline constexpr const char *PublicFile = "/RcgMvKvvqodd2hfLVIMmU.zip";
} // namespace paths

/// The service's own behaviour:
/// - HEAD get-token ("code"): 200 with "device-token" for a known code that is not activated,
///   409 once activated, for an unknown code as ServiceConfig::unknownCode says.
/// - GET activate ("code", "device-token"): the activation record (JSON object with "name", "id",
///   "created", "timezoneOffset", "playlistID"); 403 for an unknown code or a token that is not
///   the code's, 409 when the device was activated before.
/// - GET playlist/get ("device-token", "days-from-era"): the day's schedule as a JSON array
///   ("[]" past the days ahead); 403 for an unknown token, 400 without a day.
/// - GET playlist/get-song ("device-token", "playlist-id", "app-version"): the slot's song as
///   audio/mpeg; 403 for an unknown token, 409 for a playlist id of no current schedule (an
///   unknown id, or one from before the last schedule change).
/// - GET of the public test file: PublicFileSize bytes.
/// A device token derives from its code alone, so tokens stay valid across restarts.
class LocalService {
public:
    static constexpr size_t PublicFileSize = 64 * 1024;

    explicit LocalService(ServiceConfig config = {});
    ~LocalService();

    LocalService(const LocalService &) = delete;
    LocalService &operator=(const LocalService &) = delete;

    /// Binds and starts serving; throws std::runtime_error when the address cannot be bound.
    void start();
    void stop();

    int port() const { return m_port; }
    /// "http://127.0.0.1:<port>" (https with TLS).
    std::string baseUrl() const;

    /// Answers requests of this path (without query) with the script, for every method.
    void script(const std::string &path, ScriptedAnswer answer);
    /// Answers get-song requests for the slots of one song with the script; it comes before a
    /// script of the get-song path.
    void scriptSong(const std::string &songID, ScriptedAnswer answer);
    void clearScripts();

    std::vector<RecordedRequest> requests() const;
    void clearRequests();

    /// The device token that the service issues for a code.
    static std::string tokenForCode(const std::string &code);
    void addActivationCode(const std::string &code);
    void removeActivationCode(const std::string &code);
    bool isActivated(const std::string &code) const;

    /// The schedule in force; playlist ids of earlier revisions are refused with 409.
    std::shared_ptr<const Schedule> schedule() const;
    /// Changes the schedule's revision, as when the service re-plans its days.
    void replanSchedule();

private:
    struct Device {
        bool activated = false;
        int64_t createdMs = 0;
    };

    void handle(const httplib::Request &request, httplib::Response &response);
    void answerScripted(const httplib::Request &request, httplib::Response &response,
                        const ScriptedAnswer &answer, uint64_t sequence);
    void answerOwn(const httplib::Request &request, httplib::Response &response, uint64_t sequence,
                   const ScriptedAnswer *pacing = nullptr);
    /// Sends the body as the answer's pacing says (chunks, pauses, a dropped connection) and
    /// notes in the request's record how much of it went out.
    void sendBody(httplib::Response &response, std::shared_ptr<const std::string> body,
                  const std::string &contentType, const ScriptedAnswer *pacing, uint64_t sequence);
    void noteBodySent(uint64_t sequence, uint64_t size, size_t bytes);
    void noteBodyBrokenOff(uint64_t sequence);
    /// Sends the script's repeatedBodyBytes (see there), in pieces as paced.
    void sendRepeatedBody(httplib::Response &response, const ScriptedAnswer &answer,
                          const std::string &contentType, uint64_t sequence);
    /// The activation code whose token this is, when the code is known.
    std::optional<std::string> codeForToken(const std::string &token) const;
    /// Sleeps unless the service stops first; false when it stops.
    bool pause(std::chrono::milliseconds duration);

    ServiceConfig m_config;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;

    mutable std::mutex m_mutex;
    std::map<std::string, ScriptedAnswer> m_scripts;
    std::map<std::string, ScriptedAnswer> m_songScripts; // by songID
    std::vector<RecordedRequest> m_requests;
    uint64_t m_requestCount = 0;
    std::map<std::string, Device> m_devices; // by activation code
    std::shared_ptr<const Schedule> m_schedule;
    std::string m_publicFile;

    std::mutex m_stopMutex;
    std::condition_variable m_stopCondition;
    bool m_stopping = false;
};

} // namespace localservice
