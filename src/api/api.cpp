#include "api/api.h"

#include "common/json.h"
#include "common/logging.h"
#include "common/servicefilename.h"
#include "platform/clock.h"

#include <QCoroFuture>
#include <QCoroNetworkReply>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>
#include <QtConcurrent>

#include <algorithm>
#include <climits>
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

// The Content-Length of an answer that is not encoded; -1 when there is none to trust.
qint64 announcedLength(const QNetworkReply &reply) {
    const QVariant length = reply.header(QNetworkRequest::ContentLengthHeader);
    if (!length.isValid() || reply.hasRawHeader("Content-Encoding"))
        return -1;
    return length.toLongLong();
}

QNetworkRequest::RedirectPolicy redirectPolicy(Api::Redirects redirects) {
    switch (redirects) {
    case Api::Redirects::SameOrigin:
        return QNetworkRequest::SameOriginRedirectPolicy;
    case Api::Redirects::NoDowngrade:
        return QNetworkRequest::NoLessSafeRedirectPolicy;
    case Api::Redirects::None:
        break;
    }
    return QNetworkRequest::ManualRedirectPolicy;
}

// The most a reply holds unread before Qt stops reading from the socket.
constexpr qint64 ReadBufferBytes = 1024 * 1024;

// How many first bytes of a body that went to a sink the response keeps.
constexpr qsizetype KeptHeadBytes = 64;

// Takes a body as it arrives: counts it against the limit and keeps it, or hands it to a sink
// and keeps only its first bytes. A kept body stays in the pieces it came in: growing one array
// would copy a large answer over and over on the GUI thread; the pieces are joined once, where
// the body is read.
class BodyReceiver {
public:
    BodyReceiver(qint64 limit, Api::BodySink sink)
        : m_limit(limit)
        , m_sink(std::move(sink)) {}

    /// False when the body is over the limit or the sink refused it; nothing is taken then.
    bool take(const QByteArray &chunk) {
        if (failed())
            return false;
        if (chunk.size() > m_limit - m_size) {
            m_tooLarge = true;
            return false;
        }
        m_size += chunk.size();
        if (!m_sink) {
            if (!chunk.isEmpty())
                m_kept.append(chunk);
            return true;
        }
        if (m_keptHead < KeptHeadBytes && !chunk.isEmpty()) {
            m_kept.append(chunk.left(KeptHeadBytes - m_keptHead));
            m_keptHead += m_kept.constLast().size();
        }
        m_sinkRefused = !m_sink(chunk);
        return !m_sinkRefused;
    }

    bool failed() const { return m_tooLarge || m_sinkRefused; }
    bool tooLarge() const { return m_tooLarge; }
    bool sinkRefused() const { return m_sinkRefused; }
    qint64 size() const { return m_size; }
    QByteArrayList takeKept() { return std::move(m_kept); }

private:
    qint64 m_limit;
    Api::BodySink m_sink;
    qint64 m_size = 0;
    QByteArrayList m_kept;
    qsizetype m_keptHead = 0; // bytes kept of a body that went to a sink
    bool m_tooLarge = false;
    bool m_sinkRefused = false;
};

// A JSON body read on a worker: the value, or why it could not be read (exceptions do not
// cross QFuture unless they are QExceptions).
struct DecodedJson {
    QVariant value;
    std::optional<std::string> error;
};

// The pieces of a body as one array (without a copy when it came in one piece).
QByteArray joined(const QByteArrayList &pieces) {
    return pieces.size() == 1 ? pieces.constFirst() : pieces.join();
}

DecodedJson decodeJsonBody(const QByteArrayList &pieces) {
    const QString text = QString::fromUtf8(joined(pieces));
    if (text.isEmpty())
        return {text, std::nullopt};
    try {
        return {json::parse(text.toUtf8()), std::nullopt};
    } catch (const JsonError &error) {
        return {{}, error.what()};
    }
}

// Logging stays out of the coroutines (qCDebug there trips g++ 12).
void logRequest(const QByteArray &method, const QString &path) {
    qCDebug(lcApi) << method.constData() << path;
}

void logOutcome(const QByteArray &method, const QString &path, const QString &outcome) {
    qCDebug(lcApi).noquote() << method.constData() << path << outcome;
}

void logDeclined(const QByteArray &method, const QString &path, qint64 announcedBytes) {
    qCDebug(lcApi) << method.constData() << path << "declined at" << announcedBytes << "bytes";
}

void logRefusedHeader(const QByteArray &method, const QString &path, const QByteArray &name) {
    qCWarning(lcApi) << method.constData() << path << "not sent: the header" << name.constData()
                     << "holds a line break or NUL";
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
                QByteArrayLiteral("HEAD"), BodyHandling{});
}

QCoro::Task<ApiResponse> Api::activateDevice(QString code, QString token) {
    return send(apiVersionPath(QStringLiteral("device/activate")),
                {{"code", code}, {"device-token", token}}, QByteArrayLiteral("GET"),
                BodyHandling{});
}

QCoro::Task<ApiResponse> Api::devicePlaylist(qint64 day) {
    return send(apiVersionPath(QStringLiteral("/playlist/get")),
                {{"device-token", currentToken()}, {"days-from-era", QString::number(day)}},
                QByteArrayLiteral("GET"), BodyHandling{});
}

QCoro::Task<SongDownload> Api::downloadByID(QString songID, QString id, RoomCheck hasRoom,
                                            BodySink sink) {
    if (!ServiceFileName::isSafe(songID))
        throw std::invalid_argument("not a safe file name for a song: " + songID.toStdString());

    RequestHeaders headers;
    headers.append({QByteArrayLiteral("device-token"), currentToken()});
    headers.append({QByteArrayLiteral("playlist-id"), id});
    headers.append({QByteArrayLiteral("app-version"), m_appVersion});
    BodyHandling body;
    body.mode = BodyMode::Raw;
    body.limit = BodyLimit::Song;
    body.hasRoom = std::move(hasRoom);
    body.sink = std::move(sink);
    const ApiResponse response =
        co_await send(apiVersionPath(QStringLiteral("playlist/get-song")), std::move(headers),
                      QByteArrayLiteral("GET"), std::move(body));
    SongDownload song;
    song.body = response.body.toByteArray();
    song.bytes = response.bodyBytes;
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
    BodyHandling body;
    body.limit = BodyLimit::PublicFile;
    return send(std::move(path), {}, QByteArrayLiteral("GET"), std::move(body),
                Redirects::SameOrigin);
}

QCoro::Task<ApiResponse> Api::fetch(QUrl url, BodyHandling body, Redirects redirects) {
    return sendTo(std::move(url), {}, QByteArrayLiteral("GET"), std::move(body), redirects, false);
}

QCoro::Task<ApiResponse> Api::send(QString path, RequestHeaders headers, QByteArray method,
                                   BodyHandling body, Redirects redirects) {
    return sendTo(requestUrl(path), std::move(headers), std::move(method), std::move(body),
                  redirects, true);
}

QCoro::Task<ApiResponse> Api::sendTo(QUrl url, RequestHeaders headers, QByteArray method,
                                     BodyHandling body, Redirects redirects, bool ofService) {
    const QString path = url.path();
    QNetworkRequest request(url);
    for (const auto &[name, value] : headers) {
        if (!value)
            continue;
        const QByteArray bytes = value->toUtf8();
        // A line break in a value would end the header there and start one of the sender's
        // choosing (ids come from the service's answers).
        if (bytes.contains('\r') || bytes.contains('\n') || bytes.contains('\0')) {
            logRefusedHeader(method, path, name);
            throw HttpClientError(HttpClientError::Kind::TransportFailure,
                                  QStringLiteral("the value of the header %1 holds a line break "
                                                 "or NUL")
                                      .arg(QString::fromLatin1(name)));
        }
        request.setRawHeader(name, bytes);
    }
    // A credential never leaves the origin: such requests follow no redirect at all.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, redirectPolicy(redirects));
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
    // Qt stops reading from the socket while this much waits to be taken, so each take below
    // copies a bounded amount on the GUI thread, however far a fast sender got meanwhile.
    reply->setReadBufferSize(ReadBufferBytes);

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
    auto sentFor = std::make_shared<QElapsedTimer>();
    connect(reply, &QNetworkReply::requestSent, receiveTimer,
            [connectTimer, receiveTimer, sentFor] {
                connectTimer->stop();
                // A request that Qt sends again on a fresh connection keeps its first deadline.
                if (!receiveTimer->isActive()) {
                    receiveTimer->start();
                    sentFor->start();
                }
            });
    // With a minimum rate the deadline moves out as the body's known size grows.
    const auto extendDeadline = [receiveTimer, sentFor, rate = body.minimumBytesPerSecond,
                                 base = qint64(m_settings.receiveTimeoutMs)](qint64 bytes) {
        if (rate <= 0 || !receiveTimer->isActive() || !sentFor->isValid())
            return;
        const qint64 allowedMs = base + bytes * 1000 / rate;
        const qint64 remainingMs = allowedMs - sentFor->elapsed();
        if (remainingMs > receiveTimer->remainingTime())
            receiveTimer->start(int(std::min<qint64>(remainingMs, INT_MAX)));
    };
    connect(connectTimer, &QTimer::timeout, reply, [reply, timedOut] {
        *timedOut = HttpClientError::Kind::ConnectTimeout;
        reply->abort();
    });
    connect(receiveTimer, &QTimer::timeout, reply, [reply, timedOut] {
        *timedOut = HttpClientError::Kind::ReceiveTimeout;
        reply->abort();
    });

    // The announced length is judged as soon as the headers are in, before the body comes:
    // first against the kind's limit, then against the caller's room. An encoded answer
    // announces its encoded length; its decoded bytes are counted as they arrive.
    auto declined = std::make_shared<std::optional<qint64>>();
    auto tooLarge = std::make_shared<bool>(false);
    connect(
        reply, &QNetworkReply::metaDataChanged, reply,
        [reply, hasRoom = body.hasRoom, limit = body.limit, declined, tooLarge, extendDeadline] {
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            if (status < 200 || status > 299 || !length.isValid() || *declined || *tooLarge)
                return;
            extendDeadline(length.toLongLong());
            if (!reply->hasRawHeader("Content-Encoding") && length.toLongLong() > limit) {
                *tooLarge = true;
                reply->abort();
            } else if (hasRoom && !hasRoom(length.toLongLong())) {
                *declined = length.toLongLong();
                reply->abort();
            }
        });

    // The body is taken as it arrives (already decoded by Qt), counted against the limit and
    // kept or handed to the sink.
    auto received = std::make_shared<BodyReceiver>(body.limit, body.sink);
    const auto take = [reply, received, tooLarge, extendDeadline, progress = body.progress] {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status < 200 || status > 299 || *tooLarge || received->failed())
            return;
        const QByteArray chunk = reply->readAll();
        if (!received->take(chunk)) {
            reply->abort();
            return;
        }
        extendDeadline(received->size());
        if (progress && !chunk.isEmpty())
            progress(received->size(), announcedLength(*reply));
    };
    connect(reply, &QNetworkReply::readyRead, reply, take);

    logRequest(method, path);
    co_await reply;
    connectTimer->stop();
    receiveTimer->stop();
    if (!*timedOut && !*declined && !*tooLarge && reply->error() == QNetworkReply::NoError)
        take();

    if (*declined) {
        logDeclined(method, path, **declined);
        throw DownloadDeclined(**declined);
    }
    if (*tooLarge || received->tooLarge()) {
        logOutcome(method, path, QStringLiteral("over the limit of %1 bytes").arg(body.limit));
        throw HttpClientError(HttpClientError::Kind::TransportFailure,
                              QStringLiteral("the answer is larger than %1 bytes").arg(body.limit));
    }
    if (received->sinkRefused()) {
        logOutcome(method, path, QStringLiteral("the body could not be taken"));
        throw HttpClientError(HttpClientError::Kind::TransportFailure,
                              QStringLiteral("the body could not be stored"));
    }
    if (*timedOut) {
        const bool connect = **timedOut == HttpClientError::Kind::ConnectTimeout;
        logOutcome(method, path,
                   connect ? QStringLiteral("connect time-out")
                           : QStringLiteral("receive time-out"));
        if (connect && ofService)
            setConnected(false);
        throw HttpClientError(**timedOut, connect ? QStringLiteral("Connect time-out")
                                                  : QStringLiteral("Receive time-out"));
    }

    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusAttribute.isValid()) {
        logOutcome(method, path, QStringLiteral("failed: ") + reply->errorString());
        throw HttpClientError(HttpClientError::Kind::TransportFailure, reply->errorString());
    }
    const int status = statusAttribute.toInt();
    if (status < 200 || status > 299) {
        logOutcome(method, path, QStringLiteral("status %1").arg(status));
        throw HttpClientError(HttpClientError::Kind::StatusFailure,
                              QStringLiteral("Http status error [%1]").arg(status), status,
                              reply->rawHeaderPairs());
    }
    if (reply->error() != QNetworkReply::NoError) {
        // Accepted status, but the answer broke off before its end.
        logOutcome(method, path, QStringLiteral("broke off: ") + reply->errorString());
        throw HttpClientError(HttpClientError::Kind::TransportFailure, reply->errorString());
    }

    logOutcome(method, path, QStringLiteral("status %1").arg(status));
    if (ofService)
        setConnected(true);

    ApiResponse response;
    response.status = status;
    response.headers = reply->rawHeaderPairs();
    response.bodyBytes = received->size();
    QByteArrayList pieces = received->takeKept();
    if (body.mode == BodyMode::Raw) {
        response.body = joined(pieces);
    } else if (isJsonMediaType(reply->rawHeader("Content-Type"))) {
        // Reading a large answer takes long enough to hold up the tick: it runs on a worker.
        const DecodedJson decoded = co_await QtConcurrent::run(decodeJsonBody, std::move(pieces));
        if (decoded.error)
            throw JsonError(*decoded.error);
        response.body = decoded.value;
    } else {
        response.body = QString::fromUtf8(joined(pieces));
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
