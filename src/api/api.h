#pragma once

// Contract of the service API client. The implementation (api.cpp) follows this header.

#include "api/httpclienterror.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QUrl>
#include <QVariant>

#include <functional>
#include <optional>
#include <stdexcept>

class Clock;
class QNetworkAccessManager;

/// Fixed settings of the HTTP client, handed in at construction.
struct ApiSettings {
    QUrl baseUrl;                 ///< https origin, or http on a loopback host
    int connectTimeoutMs = 5000;  ///< establishing the connection
    int receiveTimeoutMs = 30000; ///< from the request being sent to the answer's last byte
    /// Extra certificate authorities to trust besides the system's (tests, staging).
    QList<QSslCertificate> extraCaCertificates;
};

/// The largest body, in decoded bytes, that each kind of answer may have. An answer that
/// announces more fails before its body comes; one whose body grows past it fails then.
namespace BodyLimit {
inline constexpr qint64 ServiceAnswer = qint64(16) << 20; ///< token, activation, schedule
inline constexpr qint64 Song = qint64(200) << 20;
inline constexpr qint64 Manifest = qint64(1) << 20;
inline constexpr qint64 Installer = qint64(1) << 30;
inline constexpr qint64 PublicFile = qint64(5) << 20; ///< the connection test's file
} // namespace BodyLimit

/// One accepted answer as delivered to a caller.
struct ApiResponse {
    int status = 0;
    HttpHeaders headers;
    /// Decoded body: QString for text, a value from json::parse for JSON media types,
    /// QByteArray where raw bytes were asked for.
    QVariant body;
    /// Length of the whole (decoded) body, also when the body went to a sink.
    qint64 bodyBytes = 0;

    /// First value of a header, names compared without regard to case; none when absent.
    std::optional<QByteArray> header(QByteArrayView name) const;
};

/// A song as the service sent it.
struct SongDownload {
    /// The whole body; when it went to a sink, only its first bytes (enough to tell its kind).
    QByteArray body;
    /// Length of the whole body.
    qint64 bytes = 0;
    /// The answer's Content-Length; none when it announced none.
    std::optional<qint64> announcedBytes;
    /// The answer came with a Content-Encoding: the announced length counts the encoded bytes.
    bool encoded = false;
};

/// A download that the caller's room check turned down when the answer's headers announced
/// its length; the body was not read.
class DownloadDeclined : public std::runtime_error {
public:
    explicit DownloadDeclined(qint64 announcedBytes)
        : std::runtime_error("the announced length does not fit")
        , m_announcedBytes(announcedBytes) {}
    qint64 announcedBytes() const { return m_announcedBytes; }

private:
    qint64 m_announcedBytes;
};

/// The player's only client of the service's HTTP API.
class Api : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY isConnectedChanged)

public:
    using TokenProvider = std::function<std::optional<QString>()>;

    Api(ApiSettings settings, const Clock &clock, QObject *parent = nullptr);
    ~Api() override;

    /// "/api/v1" followed by the path, backslashes made slashes and a leading "/" ensured.
    static QString apiVersionPath(const QString &path);

    /// Base URL from the build setting or a --service-url override; throws std::invalid_argument
    /// for anything but https, or http on a loopback host.
    static QUrl checkedBaseUrl(const QString &url);

    /// Where the device token comes from; without one, requests carry no token.
    void setTokenProvider(TokenProvider provider) { m_tokenProvider = std::move(provider); }
    bool hasTokenProvider() const { return static_cast<bool>(m_tokenProvider); }
    /// The device token as the provider gives it now; none without a provider.
    std::optional<QString> currentToken() const;
    /// Sent as "app-version" with song requests; none leaves the header out.
    void setAppVersion(std::optional<QString> version) { m_appVersion = std::move(version); }
    std::optional<QString> appVersion() const { return m_appVersion; }

    bool isConnected() const { return m_isConnected; }

    QCoro::Task<ApiResponse> getDeviceToken(QString code);
    QCoro::Task<ApiResponse> activateDevice(QString code, QString token);
    QCoro::Task<ApiResponse> devicePlaylist(qint64 day);
    /// Given the announced length of an answer, whether its body may come.
    using RoomCheck = std::function<bool(qint64 announcedBytes)>;
    /// Takes each piece of a body as it arrives; false stops the download.
    using BodySink = std::function<bool(QByteArrayView chunk)>;

    /// The song as the service sends it; the music store checks and writes it. With a sink the
    /// body goes there as it arrives instead of being kept. Throws HttpClientError when the
    /// request fails (409: the slot is no longer planned; a body over BodyLimit::Song or one
    /// the sink refused: TransportFailure), and DownloadDeclined when `hasRoom` turns the
    /// announced length down.
    QCoro::Task<SongDownload> downloadByID(QString songID, QString id, RoomCheck hasRoom = {},
                                           BodySink sink = {});
    /// A file of the service's origin that needs no device token; redirects are followed
    /// only within the origin.
    QCoro::Task<ApiResponse> getPublicFile(QString path);

Q_SIGNALS:
    void isConnectedChanged(bool connected);

public:
    /// Where a request may be redirected.
    enum class Redirects {
        None,       ///< a 3xx is a StatusFailure (requests that carry a credential)
        SameOrigin, ///< followed while scheme, host and port stay those of the request
        NoDowngrade ///< followed anywhere but from https to http (requests without a credential)
    };
    enum class BodyMode { Decoded, Raw };
    /// How an answer's body is taken.
    struct BodyHandling {
        BodyMode mode = BodyMode::Decoded;
        qint64 limit = BodyLimit::ServiceAnswer;
        RoomCheck hasRoom;
        /// Receives the body instead of the response (Raw only); the response's body then
        /// holds only its first bytes.
        BodySink sink;
        /// When above 0, the receive time-out grows by the time this rate needs for the bytes
        /// announced or received so far: large downloads on slow lines get through, while a
        /// sender that trickles below the rate is still cut off.
        qint64 minimumBytesPerSecond = 0;
        /// Told of each piece's arrival: bytes so far and the announced total (-1: unknown).
        std::function<void(qint64 received, qint64 total)> progress;
    };

    /// A request to any URL with the client's time-outs, body limit and redirect rule, for
    /// downloads outside the service's API (the update manifest and installer).
    QCoro::Task<ApiResponse> fetch(QUrl url, BodyHandling body,
                                   Redirects redirects = Redirects::None);

private:
    /// Header name and value in sending order; a header without a value is left out.
    using RequestHeaders = QList<QPair<QByteArray, std::optional<QString>>>;

    /// Requests of the service's API go through here.
    QCoro::Task<ApiResponse> send(QString path, RequestHeaders headers, QByteArray method,
                                  BodyHandling body, Redirects redirects = Redirects::None);
    /// `ofService`: the answer tells whether the service can be reached (isConnected).
    QCoro::Task<ApiResponse> sendTo(QUrl url, RequestHeaders headers, QByteArray method,
                                    BodyHandling body, Redirects redirects, bool ofService);
    QUrl requestUrl(const QString &pathAndQuery) const;
    void setConnected(bool connected);

    ApiSettings m_settings;
    const Clock &m_clock;
    QNetworkAccessManager *m_network;
    bool m_isConnected = true;
    TokenProvider m_tokenProvider;
    std::optional<QString> m_appVersion;
};
