#include "api/api.h"

#include "common/json.h"
#include "common/logging.h"
#include "common/servicefilename.h"
#include "platform/clock.h"

#include <QCoroNetworkReply>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>

#include <memory>
#include <stdexcept>

namespace {

constexpr int ApiVersion = 1;

bool isJsonMediaType(QByteArray contentType) {
    const qsizetype parameters = contentType.indexOf(';');
    if (parameters >= 0)
        contentType.truncate(parameters);
    const QByteArray mediaType = contentType.trimmed().toLower();
    if (mediaType == "application/json" || mediaType == "text/json")
        return true;
    const qsizetype slash = mediaType.indexOf('/');
    return slash > 0 && mediaType.sliced(slash + 1).endsWith("+json");
}

bool isLoopbackHost(const QString &host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

} // namespace

std::optional<QByteArray> ApiResponse::header(QByteArrayView name) const {
    for (const auto &[headerName, value] : headers) {
        if (qstrnicmp(headerName.constData(), headerName.size(), name.data(), name.size()) == 0)
            return value;
    }
    return std::nullopt;
}

Api::Api(ApiSettings settings, const Clock &clock, QObject *parent)
    : QObject(parent)
    , m_settings(std::move(settings))
    , m_clock(clock)
    , m_network(new QNetworkAccessManager(this)) {}

Api::~Api() = default;

QString Api::apiVersionPath(const QString &path) {
    QString normalized = path;
    if (!normalized.isEmpty()) {
        normalized.replace(QLatin1Char('\\'), QLatin1Char('/'));
        if (!normalized.startsWith(QLatin1Char('/')))
            normalized.prepend(QLatin1Char('/'));
    }
    return QStringLiteral("/api/v%1").arg(ApiVersion) + normalized;
}

QUrl Api::checkedBaseUrl(const QString &url) {
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty())
        throw std::invalid_argument("the service URL is not a valid absolute URL: " +
                                    url.toStdString());
    if (!parsed.userInfo().isEmpty() || parsed.hasQuery() || parsed.hasFragment() ||
        (!parsed.path().isEmpty() && parsed.path() != QLatin1String("/")))
        throw std::invalid_argument("the service URL must be an origin without path: " +
                                    url.toStdString());
    const QString scheme = parsed.scheme().toLower();
    if (scheme != QLatin1String("https") &&
        !(scheme == QLatin1String("http") && isLoopbackHost(parsed.host())))
        throw std::invalid_argument("the service URL must use https (http only on a loopback "
                                    "host): " +
                                    url.toStdString());
    QUrl origin = parsed;
    origin.setPath(QString());
    return origin;
}

QCoro::Task<ApiResponse> Api::getDeviceToken(QString code) {
    return send(apiVersionPath(QStringLiteral("/device/get-token")), {{"code", code}},
                QByteArrayLiteral("HEAD"));
}

QCoro::Task<ApiResponse> Api::activateDevice(QString code, QString token) {
    return send(apiVersionPath(QStringLiteral("device/activate")),
                {{"code", code}, {"device-token", token}}, QByteArrayLiteral("GET"));
}

QCoro::Task<ApiResponse> Api::devicePlaylist(qint64 day) {
    return send(apiVersionPath(QStringLiteral("/playlist/get")),
                {{"device-token", currentToken()}, {"days-from-era", QString::number(day)}},
                QByteArrayLiteral("GET"));
}

QCoro::Task<SongDownload> Api::downloadByID(QString songID, QString id, RoomCheck hasRoom) {
    if (!ServiceFileName::isSafe(songID))
        throw std::invalid_argument("not a safe file name for a song: " + songID.toStdString());

    RequestHeaders headers;
    headers.append({QByteArrayLiteral("device-token"), currentToken()});
    headers.append({QByteArrayLiteral("playlist-id"), id});
    headers.append({QByteArrayLiteral("app-version"), m_appVersion});
    const ApiResponse response =
        co_await send(apiVersionPath(QStringLiteral("playlist/get-song")), std::move(headers),
                      QByteArrayLiteral("GET"), BodyMode::Raw, std::move(hasRoom));
    SongDownload song;
    song.body = response.body.toByteArray();
    if (const std::optional<QByteArray> length = response.header("Content-Length")) {
        bool number = false;
        const qint64 value = length->trimmed().toLongLong(&number);
        if (number && value >= 0)
            song.announcedBytes = value;
    }
    song.encoded = response.header("Content-Encoding").has_value();
    co_return song;
}

QCoro::Task<ApiResponse> Api::getPublicFile(QString path) {
    return send(std::move(path), {}, QByteArrayLiteral("GET"));
}

QCoro::Task<ApiResponse> Api::send(QString path, RequestHeaders headers, QByteArray method,
                                   BodyMode mode, RoomCheck hasRoom) {
    QNetworkRequest request(requestUrl(path));
    for (const auto &[name, value] : headers) {
        if (value)
            request.setRawHeader(name, value->toUtf8());
    }
    // The receive time-out is measured from requestSent, which the HTTP/1 path reports.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    if (!m_settings.extraCaCertificates.isEmpty()) {
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.addCaCertificates(m_settings.extraCaCertificates);
        request.setSslConfiguration(ssl);
    }

    // HEAD goes through head() so that Qt expects no body after the headers.
    QNetworkReply *reply = method == "HEAD"  ? m_network->head(request)
                           : method == "GET" ? m_network->get(request)
                                             : m_network->sendCustomRequest(request, method);
    const std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> owner(
        reply, [](QNetworkReply *r) { r->deleteLater(); });

    // The timers belong to the reply so that they outlive a coroutine that resumes inside
    // their own timeout signal.
    auto timedOut = std::make_shared<std::optional<HttpClientError::Kind>>();
    auto *connectTimer = new QTimer(reply);
    connectTimer->setSingleShot(true);
    connectTimer->setInterval(m_settings.connectTimeoutMs);
    auto *receiveTimer = new QTimer(reply);
    receiveTimer->setSingleShot(true);
    receiveTimer->setInterval(m_settings.receiveTimeoutMs);

    // The connection counts as established once the request could be written to it.
    connect(reply, &QNetworkReply::socketStartedConnecting, connectTimer,
            qOverload<>(&QTimer::start));
    connect(reply, &QNetworkReply::requestSent, receiveTimer, [connectTimer, receiveTimer] {
        connectTimer->stop();
        // A request that Qt sends again on a fresh connection keeps its first deadline.
        if (!receiveTimer->isActive())
            receiveTimer->start();
    });
    connect(connectTimer, &QTimer::timeout, reply, [reply, timedOut] {
        *timedOut = HttpClientError::Kind::ConnectTimeout;
        reply->abort();
    });
    connect(receiveTimer, &QTimer::timeout, reply, [reply, timedOut] {
        *timedOut = HttpClientError::Kind::ReceiveTimeout;
        reply->abort();
    });

    // The announced length is judged as soon as the headers are in, before the body comes.
    auto declined = std::make_shared<std::optional<qint64>>();
    if (hasRoom) {
        connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, hasRoom, declined] {
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            if (status < 200 || status > 299 || !length.isValid() || *declined)
                return;
            if (!hasRoom(length.toLongLong())) {
                *declined = length.toLongLong();
                reply->abort();
            }
        });
    }

    qCDebug(lcApi) << method.constData() << path;
    co_await reply;
    connectTimer->stop();
    receiveTimer->stop();

    if (*declined) {
        qCDebug(lcApi) << method.constData() << path << "declined at" << **declined << "bytes";
        throw DownloadDeclined(**declined);
    }
    if (*timedOut) {
        const bool connect = **timedOut == HttpClientError::Kind::ConnectTimeout;
        qCDebug(lcApi) << method.constData() << path
                       << (connect ? "connect time-out" : "receive time-out");
        if (connect)
            setConnected(false);
        throw HttpClientError(**timedOut, connect ? QStringLiteral("Connect time-out")
                                                  : QStringLiteral("Receive time-out"));
    }

    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusAttribute.isValid()) {
        qCDebug(lcApi) << method.constData() << path << "failed:" << reply->errorString();
        throw HttpClientError(HttpClientError::Kind::TransportFailure, reply->errorString());
    }
    const int status = statusAttribute.toInt();
    if (status < 200 || status > 299) {
        qCDebug(lcApi) << method.constData() << path << "status" << status;
        throw HttpClientError(HttpClientError::Kind::StatusFailure,
                              QStringLiteral("Http status error [%1]").arg(status), status,
                              reply->rawHeaderPairs());
    }
    if (reply->error() != QNetworkReply::NoError) {
        // Accepted status, but the answer broke off before its end.
        qCDebug(lcApi) << method.constData() << path << "broke off:" << reply->errorString();
        throw HttpClientError(HttpClientError::Kind::TransportFailure, reply->errorString());
    }

    qCDebug(lcApi) << method.constData() << path << "status" << status;
    setConnected(true);

    ApiResponse response;
    response.status = status;
    response.headers = reply->rawHeaderPairs();
    const QByteArray bytes = reply->readAll();
    if (mode == BodyMode::Raw) {
        response.body = bytes;
    } else {
        const QString text = QString::fromUtf8(bytes);
        if (!text.isEmpty() && isJsonMediaType(reply->rawHeader("Content-Type")))
            response.body = json::parse(text.toUtf8());
        else
            response.body = text;
    }
    co_return response;
}

QUrl Api::requestUrl(const QString &pathAndQuery) const {
    QUrl url = m_settings.baseUrl;
    const qsizetype question = pathAndQuery.indexOf(QLatin1Char('?'));
    QString basePath = url.path();
    if (basePath.endsWith(QLatin1Char('/')))
        basePath.chop(1);
    url.setPath(basePath + (question < 0 ? pathAndQuery : pathAndQuery.left(question)));
    if (question < 0)
        url.setQuery(QString());
    else
        url.setQuery(pathAndQuery.mid(question + 1));
    return url;
}

std::optional<QString> Api::currentToken() const {
    return m_tokenProvider ? m_tokenProvider() : std::nullopt;
}

void Api::setConnected(bool connected) {
    if (m_isConnected == connected)
        return;
    m_isConnected = connected;
    Q_EMIT isConnectedChanged(connected);
}
