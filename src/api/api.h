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

/// One accepted answer as delivered to a caller.
struct ApiResponse {
    int status = 0;
    HttpHeaders headers;
    /// Decoded body: QString for text, a value from json::parse for JSON media types,
    /// QByteArray where raw bytes were asked for.
    QVariant body;

    /// First value of a header, names compared without regard to case; none when absent.
    std::optional<QByteArray> header(QByteArrayView name) const;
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
    /// The song's bytes as the service sends them; the music store writes them. Throws
    /// HttpClientError when the request fails (409: the slot is no longer planned).
    QCoro::Task<QByteArray> downloadByID(QString songID, QString id);
    QCoro::Task<ApiResponse> getPublicFile(QString path);

Q_SIGNALS:
    void isConnectedChanged(bool connected);

private:
    enum class BodyMode { Decoded, Raw };
    /// Header name and value in sending order; a header without a value is left out.
    using RequestHeaders = QList<QPair<QByteArray, std::optional<QString>>>;

    /// Every request goes through here; the client's default method is HEAD.
    QCoro::Task<ApiResponse> send(QString path, RequestHeaders headers = {},
                                  QByteArray method = QByteArrayLiteral("HEAD"),
                                  BodyMode mode = BodyMode::Decoded);
    QUrl requestUrl(const QString &pathAndQuery) const;
    void setConnected(bool connected);

    ApiSettings m_settings;
    const Clock &m_clock;
    QNetworkAccessManager *m_network;
    bool m_isConnected = true;
    TokenProvider m_tokenProvider;
    std::optional<QString> m_appVersion;
};
