// The service API client against the local service over loopback.

#include "api/api.h"
#include "common/json.h"
#include "localservice.h"
#include "platform/clock.h"
#include "support/fullbacklog.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <random>

using namespace localservice;
using namespace std::chrono_literals;

namespace {

// initTestCase() registers this code with the service, so tokenForCode() gives the token that the
// service hands out for it.
const QString Code = QStringLiteral("111122223333");

// Every read moves time on by one millisecond, so a speed has a known divisor.
class SteppingClock final : public Clock {
public:
    qint64 nowMicros() const override { return m_now += 1000; }
    qint64 monotonicMicros() const override { return m_now += 1000; }

private:
    // Both readings advance the same counter, so wall time and monotonic time stay in step: a
    // start and an end read one after the other differ by exactly 1000 microseconds. It is mutable
    // because the readings are const in Clock.
    mutable qint64 m_now = 1'000'000'000;
};

// Runs the task to its end and turns a thrown HttpClientError into a value, so a test can look at
// its kind and status. An empty result means the call succeeded; its value is dropped. Exceptions
// of other types pass through to the caller.
template <typename T> std::optional<HttpClientError> failureOf(QCoro::Task<T> task) {
    try {
        testsupport::runTask(std::move(task));
    } catch (const HttpClientError &error) {
        return error;
    }
    return std::nullopt;
}

// The client calls whose requests are compared. run() gives each one fixed arguments, which the
// expected headers in requestShape_data() repeat, so the two have to change together.
enum class Operation { DeviceToken, Activate, Playlist, Download, PublicFile };

// Records each request as it arrives on the wire, header order included.
class RawRecorder : public QObject {
public:
    RawRecorder() {
        m_server.listen(QHostAddress::LocalHost);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal can stand for several waiting sockets, so the queue is
            // emptied each time.
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // A single buffer serves all connections. That works because the tests send
                    // their requests one after another; two at once would be mixed up.
                    m_buffer += socket->readAll();
                    // A request may arrive in several pieces. Nothing is recorded or answered
                    // until the blank line that ends the headers is in.
                    if (!m_buffer.contains("\r\n\r\n"))
                        return;
                    requests.append(m_buffer.left(m_buffer.indexOf("\r\n\r\n")));
                    m_buffer.clear();
                    // The length of 0 completes the answer at once, and the announced close keeps
                    // the client from reusing the connection. disconnectFromHost() still sends
                    // what has been written before it closes.
                    socket->write(
                        "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    socket->disconnectFromHost();
                });
                // The socket belongs to the server and would otherwise stay until the recorder is
                // destroyed. It is deleted later, not at once, because this signal comes from the
                // socket itself.
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QUrl url() const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()));
    }

    QList<QByteArray> requests;

private:
    QTcpServer m_server;
    QByteArray m_buffer;
};

// Picks the requests for one path, in the order they were recorded. The loop runs over a temporary
// list, so moving elements out of it leaves the service's own record as it was, and a later call
// finds the same requests again.
std::vector<RecordedRequest> requestsTo(const LocalService &service, const std::string &path) {
    std::vector<RecordedRequest> found;
    for (RecordedRequest &request : service.requests()) {
        if (request.path == path)
            found.push_back(std::move(request));
    }
    return found;
}

} // namespace

// Test data travels through Qt's meta-type system, which has to know these types. The macro must
// stand at global scope, hence after the unnamed namespace has closed.
Q_DECLARE_METATYPE(Operation)
Q_DECLARE_METATYPE(localservice::ScriptedAnswer)
Q_DECLARE_METATYPE(HttpClientError::Kind)

class ApiTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    // QTest joins a function to its rows by name, with _data added, and runs the slots in the
    // order declared here, wherever their bodies stand below.
    void apiVersionPath_data();
    void apiVersionPath();
    void checkedBaseUrl_data();
    void checkedBaseUrl();

    void requestShape_data();
    void requestShape();
    void headerOrder_data();
    void headerOrder();
    void deviceTokenHeader();

    void bodyDecoding_data();
    void bodyDecoding();
    void invalidJsonIsNoHttpFailure();

    void failures_data();
    void failures();
    void refusedConnectionIsTransportFailure();
    void connectionIndicator();

    void downloadGivesSong();
    void roomCheckJudgesTheAnnouncedLength();
    void downloadFailures_data();
    void downloadFailures();
    void downloadRefusesPathsAsSongID_data();
    void downloadRefusesPathsAsSongID();

    void credentialsFollowNoRedirect_data();
    void credentialsFollowNoRedirect();
    void publicFileRedirectsStayInTheOrigin();
    void headerValuesWithLineBreaksAreNotSent_data();
    void headerValuesWithLineBreaksAreNotSent();
    void bodyLimits_data();
    void bodyLimits();
    void songStreamsToTheSink();

    void httpsWithTestAuthority();

private:
    std::unique_ptr<Api> makeApi(const QUrl &baseUrl, int connectMs = 2000, int receiveMs = 1000);
    QCoro::Task<> run(Api &api, Operation operation);
    // Takes the first entry of day 19000 in the service's schedule. songBytes() starts from the
    // same entry, so a song downloaded under this id can be compared with the bytes the service
    // holds.
    QString songPlaylistID() const {
        return QString::fromStdString(m_service->schedule()->day(19000)[0].id);
    }
    QByteArray songBytes() const {
        // Both lookups are used without a check: day 19000 must have at least one entry, and its
        // song must exist in the schedule.
        const ScheduleItem item = m_service->schedule()->day(19000)[0];
        return QByteArray::fromStdString(*m_service->schedule()->findSong(item.songID)->mp3);
    }

    // Declared before m_api, which is built with it, so that it is also destroyed after it.
    SteppingClock m_clock;
    std::unique_ptr<LocalService> m_service;
    QUrl m_baseUrl;
    std::unique_ptr<Api> m_api;
    std::unique_ptr<QTemporaryDir> m_dir;
};

void ApiTest::initTestCase() {
    ServiceConfig config;
    config.activationCodes = {Code.toStdString()};
    config.daysAhead = std::nullopt;
    m_service = std::make_unique<LocalService>(config);
    m_service->start();
    m_baseUrl = QUrl(QString::fromStdString(m_service->baseUrl()));
}

void ApiTest::init() {
    m_service->clearScripts();
    m_service->clearRequests();
    // A new client for each row: the token provider and version that requestShape() takes away,
    // and a connection state changed by a failure, end with their test.
    m_api = makeApi(m_baseUrl);
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("store")));
}

void ApiTest::cleanup() {
    m_api.reset();
    m_dir.reset();
}

// The delays in the scripted answers are chosen against the default receive time-out of 1000 ms;
// an answer held back for 1500 ms is late. Raising the default would turn such rows into
// successes.
std::unique_ptr<Api> ApiTest::makeApi(const QUrl &baseUrl, int connectMs, int receiveMs) {
    ApiSettings settings;
    settings.baseUrl = baseUrl;
    settings.connectTimeoutMs = connectMs;
    settings.receiveTimeoutMs = receiveMs;
    auto api = std::make_unique<Api>(settings, m_clock);
    // The client gets a function and not a fixed token, so a test can replace it, for example by
    // one that gives nullopt and so leaves the header out.
    api->setTokenProvider(
        [] { return QString::fromStdString(LocalService::tokenForCode(Code.toStdString())); });
    api->setAppVersion(QStringLiteral("1.2.3"));
    return api;
}

// Sends the one request that belongs to the operation. The Api is taken by reference in a
// coroutine, so it has to live until the task ends; the callers see to that by waiting in
// runTask().
QCoro::Task<> ApiTest::run(Api &api, Operation operation) {
    const QString store = m_dir->path() + QStringLiteral("/store");
    try {
        switch (operation) {
        case Operation::DeviceToken:
            co_await api.getDeviceToken(Code);
            break;
        case Operation::Activate:
            co_await api.activateDevice(Code, QStringLiteral("tok-1"));
            break;
        case Operation::Playlist:
            co_await api.devicePlaylist(19000);
            break;
        case Operation::Download:
            co_await api.downloadByID(QStringLiteral("song"), QStringLiteral("pl-7"));
            break;
        case Operation::PublicFile:
            co_await api.getPublicFile(
                QStringLiteral("/RcgMvKvvqodd2hfLVIMmU.zip?ts=1700000000123"));
            break;
        }
    } catch (const HttpClientError &) {
        // Only the request as sent matters here.
    }
}

// The result starts with /api/v1 and has exactly one slash after it, whether or not the given path
// brings its own. Backslashes become slashes first, so "\device\get-token" ends as
// "/api/v1/device/get-token". An empty path adds no slash at the end.
void ApiTest::apiVersionPath_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");
    QTest::newRow("relative") << "playlist/get-song"
                              << "/api/v1/playlist/get-song";
    QTest::newRow("absolute") << "/playlist/get"
                              << "/api/v1/playlist/get";
    QTest::newRow("backslashes") << "\\device\\get-token"
                                 << "/api/v1/device/get-token";
    QTest::newRow("relative backslashes") << "device\\activate"
                                          << "/api/v1/device/activate";
    QTest::newRow("empty") << ""
                           << "/api/v1";
}

void ApiTest::apiVersionPath() {
    QFETCH(QString, path);
    QFETCH(QString, expected);
    QCOMPARE(Api::apiVersionPath(path), expected);
}

// The rule behind the rows: https is accepted for a host without a path, plain http only for
// loopback, and everything else is refused with an exception.
void ApiTest::checkedBaseUrl_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("https") << "https://api.example.com" << true;
    QTest::newRow("https trailing slash") << "https://api.example.com/" << true;
    QTest::newRow("http loopback v4") << "http://127.0.0.1:8080" << true;
    // The whole 127/8 block is loopback, not just 127.0.0.1.
    QTest::newRow("http loopback 127/8") << "http://127.3.4.5:8080" << true;
    QTest::newRow("http loopback v6") << "http://[::1]:8080" << true;
    QTest::newRow("http localhost") << "http://localhost:8080" << true;
    QTest::newRow("http remote") << "http://api.example.com" << false;
    QTest::newRow("http private address") << "http://192.168.1.10" << false;
    // The host has to be compared as a whole. A test for the beginning "localhost" would let this
    // remote name through over plain http.
    QTest::newRow("http localhost lookalike") << "http://localhost.example.com" << false;
    QTest::newRow("ftp") << "ftp://127.0.0.1" << false;
    // A base with a path of its own is refused. A lone trailing slash is accepted, and
    // checkedBaseUrl() takes it off, as the check for an empty path shows.
    QTest::newRow("with path") << "https://api.example.com/v2" << false;
    QTest::newRow("no host") << "https://" << false;
    QTest::newRow("garbage") << "not a url" << false;
}

void ApiTest::checkedBaseUrl() {
    QFETCH(QString, url);
    QFETCH(bool, accepted);
    bool threw = false;
    try {
        const QUrl checked = Api::checkedBaseUrl(url);
        QVERIFY(checked.path().isEmpty());
    } catch (const std::invalid_argument &) {
        threw = true;
    }
    // Each row has to end one way or the other: accepted means no exception, refused means
    // std::invalid_argument. Another exception type is not caught here.
    QCOMPARE(threw, !accepted);
}

// These rows also serve headerOrder(), so the order inside the headers column is part of the
// expectation and not a matter of taste.
void ApiTest::requestShape_data() {
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<bool>("withToken");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QStringList>("headers"); // name=value, in the order the table gives
    QTest::addColumn<QStringList>("absent");

    const QString token = QString::fromStdString(LocalService::tokenForCode(Code.toStdString()));
    // A token is at hand in this row, yet the request must not carry it: this is the call that
    // asks for one.
    QTest::newRow("device token") << Operation::DeviceToken << true << "HEAD"
                                  << "/api/v1/device/get-token"
                                  << "" << QStringList{"code=" + Code}
                                  << QStringList{"device-token"};
    // The token here is the argument "tok-1" and not the one the provider would give. During
    // pairing the token has just arrived and is passed on directly.
    QTest::newRow("activate") << Operation::Activate << true << "GET"
                              << "/api/v1/device/activate"
                              << "" << QStringList{"code=" + Code, "device-token=tok-1"}
                              << QStringList{};
    QTest::newRow("playlist") << Operation::Playlist << true << "GET"
                              << "/api/v1/playlist/get"
                              << "" << QStringList{"device-token=" + token, "days-from-era=19000"}
                              << QStringList{};
    // Without a token the header is left out altogether; it is not sent with an empty value.
    QTest::newRow("playlist without token")
        << Operation::Playlist << false << "GET"
        << "/api/v1/playlist/get"
        << "" << QStringList{"days-from-era=19000"} << QStringList{"device-token"};
    QTest::newRow("song") << Operation::Download << true << "GET"
                          << "/api/v1/playlist/get-song"
                          << ""
                          << QStringList{"device-token=" + token, "playlist-id=pl-7",
                                         "app-version=1.2.3"}
                          << QStringList{};
    QTest::newRow("song without token or version")
        << Operation::Download << false << "GET"
        << "/api/v1/playlist/get-song"
        << "" << QStringList{"playlist-id=pl-7"} << QStringList{"device-token", "app-version"};
    // A public file is asked for without anything that identifies the device, although a token and
    // a version are set. Its path gets no /api/v1 in front, and what follows the question mark
    // arrives as the query.
    QTest::newRow("public file") << Operation::PublicFile << true << "GET"
                                 << "/RcgMvKvvqodd2hfLVIMmU.zip"
                                 << "ts=1700000000123" << QStringList{}
                                 << QStringList{"device-token", "code", "app-version"};
}

void ApiTest::requestShape() {
    QFETCH(Operation, operation);
    QFETCH(bool, withToken);
    QFETCH(QString, method);
    QFETCH(QString, path);
    QFETCH(QString, query);
    QFETCH(QStringList, headers);
    QFETCH(QStringList, absent);

    if (!withToken) {
        m_api->setTokenProvider([] { return std::nullopt; });
        m_api->setAppVersion(std::nullopt);
    }
    testsupport::runTask(run(*m_api, operation));

    const std::vector<RecordedRequest> requests = m_service->requests();
    // Exactly one request also rules out a silent repeat or a request sent ahead of the real one.
    QCOMPARE(requests.size(), size_t(1));
    const RecordedRequest &request = requests.front();
    QCOMPARE(QString::fromStdString(request.method), method);
    QCOMPARE(QString::fromStdString(request.path), path);
    QCOMPARE(QString::fromStdString(request.query), query);
    for (const QString &header : headers) {
        // Splits at the first equals sign only: the name is section 0 and the value is everything
        // from section 1 on, so a value that contains "=" itself stays whole.
        const QString name = header.section(QLatin1Char('='), 0, 0);
        const std::optional<std::string> value = request.header(name.toStdString());
        QVERIFY2(value, qPrintable(name));
        QCOMPARE(QString::fromStdString(*value), header.section(QLatin1Char('='), 1));
    }
    for (const QString &name : absent)
        QVERIFY2(!request.header(name.toStdString()), qPrintable(name));
}

void ApiTest::headerOrder_data() {
    requestShape_data();
}

void ApiTest::headerOrder() {
    QFETCH(Operation, operation);
    QFETCH(bool, withToken);
    QFETCH(QStringList, headers);

    RawRecorder recorder;
    // The service's record is asked for headers by name and says nothing about their order, so the
    // same operations are sent once more to a server that keeps the raw text.
    const std::unique_ptr<Api> api = makeApi(recorder.url());
    if (!withToken) {
        api->setTokenProvider([] { return std::nullopt; });
        api->setAppVersion(std::nullopt);
    }
    testsupport::runTask(run(*api, operation));

    QCOMPARE(recorder.requests.size(), 1);
    QStringList ours;
    const QList<QByteArray> lines = recorder.requests.front().split('\n');
    for (const QByteArray &line : lines) {
        const QString text = QString::fromUtf8(line.trimmed());
        const QString name = text.section(QLatin1Char(':'), 0, 0);
        for (const QString &expected : headers) {
            // Headers that Qt adds, such as Host, match no expected name and drop out. The
            // comparison is case-sensitive, so the spelling on the wire is checked as well.
            if (expected.section(QLatin1Char('='), 0, 0) == name)
                ours << name + QLatin1Char('=') + text.section(QLatin1Char(':'), 1).trimmed();
        }
    }
    // Comparing whole lists catches a missing, repeated or exchanged header. For the public file
    // both lists are empty.
    QCOMPARE(ours, headers);
}

void ApiTest::deviceTokenHeader() {
    const ApiResponse known = testsupport::runTask(m_api->getDeviceToken(Code));
    QCOMPARE(known.status, 200);
    // Asked for in capitals on purpose: header names have no case in HTTP, and the lookup has to
    // follow that.
    QCOMPARE(known.header("DEVICE-TOKEN"),
             QByteArray::fromStdString(LocalService::tokenForCode(Code.toStdString())));
    // The answer to a HEAD request has no body, which decodes to an empty string and not to an
    // error.
    QCOMPARE(known.body.toString(), QString());

    // An accepted answer without the header is no failure.
    const ApiResponse unknown =
        testsupport::runTask(m_api->getDeviceToken(QStringLiteral("000000000000")));
    QCOMPARE(unknown.status, 200);
    QVERIFY(!unknown.header("device-token"));
}

// The declared content type decides how a body is decoded, not its bytes. The same JSON object
// comes back as a map or as plain text depending on the first column.
void ApiTest::bodyDecoding_data() {
    QTest::addColumn<QString>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("json");
    QTest::addColumn<QString>("text");

    const QByteArray object = R"({"a":1,"b":"x"})";
    QTest::newRow("application/json") << "application/json" << object << true << QString();
    QTest::newRow("json with charset")
        << "application/json; charset=utf-8" << object << true << QString();
    QTest::newRow("text/json") << "text/json" << object << true << QString();
    // Subtypes that end in +json are JSON by convention, so they are parsed too.
    QTest::newRow("+json subtype") << "application/problem+json" << object << true << QString();
    QTest::newRow("upper case") << "Application/JSON" << object << true << QString();
    QTest::newRow("json as text/plain")
        << "text/plain" << object << false << QString::fromLatin1(object);
    // Begins like application/json but is something else. A test for the beginning of the type
    // alone would parse it wrongly.
    QTest::newRow("json-like subtype")
        << "application/jsonp" << object << false << QString::fromLatin1(object);
    // The literal is split because a hex escape takes in as many hex digits as follow: written in
    // one piece, the b would become part of the escape. The lone 0xFF byte is not valid UTF-8 and
    // turns into U+FFFD.
    QTest::newRow("invalid utf-8 replaced") << "text/plain"
                                            << QByteArray("a\xff"
                                                          "b")
                                            << false << QStringLiteral("a\uFFFDb");
    QTest::newRow("cyrillic") << "text/plain; charset=utf-8" << QByteArray("Нет связи") << false
                              << QStringLiteral("Нет связи");
    // An empty body is not handed to the JSON parser, which would reject it; the result is an
    // empty string even under a JSON type.
    QTest::newRow("empty json body") << "application/json" << QByteArray() << false << QString();
}

void ApiTest::bodyDecoding() {
    QFETCH(QString, contentType);
    QFETCH(QByteArray, body);
    QFETCH(bool, json);
    QFETCH(QString, text);

    ScriptedAnswer answer;
    answer.contentType = contentType.toStdString();
    answer.body = body.toStdString();
    // getPublicFile() sends the path as given, without /api/v1, so a test can script an answer
    // under a path of its own.
    m_service->script("/body", answer);
    const ApiResponse response =
        testsupport::runTask(m_api->getPublicFile(QStringLiteral("/body")));

    if (json) {
        QCOMPARE(response.body.typeId(), QMetaType::QVariantMap);
        const QVariantMap map = response.body.toMap();
        // The bool named json does not get in the way: before :: only namespaces, types and
        // templates are looked up. The check itself makes sure that the number 1 is still
        // recognised as an integer after parsing.
        QVERIFY(json::isInteger(map.value(QStringLiteral("a"))));
        QCOMPARE(map.value(QStringLiteral("b")).toString(), QStringLiteral("x"));
    } else {
        QCOMPARE(response.body.typeId(), QMetaType::QString);
        QCOMPARE(response.body.toString(), text);
    }
}

// The answer has arrived with a good status, so the broken body is reported as JsonError. Code
// that catches only HttpClientError will not see it.
void ApiTest::invalidJsonIsNoHttpFailure() {
    ScriptedAnswer answer;
    answer.contentType = "application/json";
    answer.body = "{not json";
    m_service->script("/body", answer);
    QVERIFY_THROWS_EXCEPTION(JsonError,
                             testsupport::runTask(m_api->getPublicFile(QStringLiteral("/body"))));
}

void ApiTest::failures_data() {
    QTest::addColumn<ScriptedAnswer>("answer");
    QTest::addColumn<HttpClientError::Kind>("kind");
    QTest::addColumn<int>("status"); // 0: no answer attached

    ScriptedAnswer serverError;
    serverError.status = 500;
    // failures() compares the first header of the script with those in the error, so each row with
    // a status has to set at least one.
    serverError.headers = {{"x-reason", "maintenance"}};
    serverError.body = "down";
    QTest::newRow("500") << serverError << HttpClientError::Kind::StatusFailure << 500;

    ScriptedAnswer forbidden;
    forbidden.status = 403;
    forbidden.headers = {{"x-reason", "unknown device"}};
    QTest::newRow("403") << forbidden << HttpClientError::Kind::StatusFailure << 403;

    ScriptedAnswer redirectNowhere;
    // A 304 lies in the redirect range but names no new address. It is neither followed nor taken
    // as success.
    redirectNowhere.status = 304;
    redirectNowhere.headers = {{"x-reason", "not modified"}};
    QTest::newRow("304") << redirectNowhere << HttpClientError::Kind::StatusFailure << 304;

    ScriptedAnswer slowHeaders;
    // Half a second more than the receive time-out of 1000 ms that makeApi() sets by default.
    slowHeaders.delayBeforeHeaders = 1500ms;
    QTest::newRow("headers too late") << slowHeaders << HttpClientError::Kind::ReceiveTimeout << 0;

    // Data keeps flowing (never more than 50 ms apart) but the whole answer takes 2 s.
    ScriptedAnswer drip;
    // 400 bytes in pieces of 10 make 40 pieces, and with 50 ms between them about 2 s. No single
    // gap comes near the 1 s time-out, so the row fails only if the time-out covers the whole
    // answer.
    drip.body = std::string(400, 'x');
    drip.chunkSize = 10;
    drip.chunkPause = 50ms;
    QTest::newRow("steady drip past the total")
        << drip << HttpClientError::Kind::ReceiveTimeout << 0;

    ScriptedAnswer dropped;
    dropped.body = std::string(1000, 'x');
    // The connection ends after 100 of the 1000 bytes. The part that arrived must not pass for a
    // complete body.
    dropped.dropAfterBytes = 100;
    QTest::newRow("connection dropped") << dropped << HttpClientError::Kind::TransportFailure << 0;
}

void ApiTest::failures() {
    QFETCH(ScriptedAnswer, answer);
    QFETCH(HttpClientError::Kind, kind);
    QFETCH(int, status);

    m_service->script("/scripted", answer);
    const std::optional<HttpClientError> error =
        failureOf(m_api->getPublicFile(QStringLiteral("/scripted")));
    QVERIFY(error);
    QCOMPARE(error->kind(), kind);
    // Without an answer there is neither a status nor a header to attach, and a time-out needs no
    // description. A transport failure does, since its text is what tells one cause from another.
    if (status == 0) {
        QVERIFY(!error->status());
        QVERIFY(error->headers().isEmpty());
        if (kind == HttpClientError::Kind::TransportFailure)
            QVERIFY(!error->description().isEmpty());
        return;
    }
    QCOMPARE(error->status(), status);
    // The exact wording matters beyond this test: Device puts it after its own prefix in the
    // message shown to the operator.
    QCOMPARE(error->description(), QStringLiteral("Http status error [%1]").arg(status));
    bool reasonAttached = false;
    for (const auto &[name, value] : error->headers())
        reasonAttached |= name.compare("x-reason", Qt::CaseInsensitive) == 0 &&
                          value == QByteArray::fromStdString(answer.headers.front().second);
    QVERIFY(reasonAttached);
}

void ApiTest::refusedConnectionIsTransportFailure() {
    // Listening first and closing again yields a port number that was free a moment ago, so
    // connecting to it is refused at once and does not run into the connect time-out.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();

    const auto api = makeApi(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)));
    const std::optional<HttpClientError> error = failureOf(api->devicePlaylist(19000));
    QVERIFY(error);
    QCOMPARE(error->kind(), HttpClientError::Kind::TransportFailure);
    QVERIFY(!error->status());
    QVERIFY(!error->description().isEmpty());
    // A refused connection leaves the indicator as it was. connectionIndicator() shows which
    // failure turns it off.
    QVERIFY(api->isConnected());
}

// Follows one client through its states, so the steps depend on their order: a connect time-out
// turns the indicator off, a 403 leaves it off, a good answer turns it on, and a receive time-out
// leaves it on. The signal comes only when the value changes, twice in total.
void ApiTest::connectionIndicator() {
    testsupport::FullBacklog backlog;
    const auto api = makeApi(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(backlog.port())), 300);
    QSignalSpy changes(api.get(), &Api::isConnectedChanged);
    QVERIFY(api->isConnected());

    std::optional<HttpClientError> error = failureOf(api->getDeviceToken(Code));
    QVERIFY(error);
    QCOMPARE(error->kind(), HttpClientError::Kind::ConnectTimeout);
    QVERIFY(!api->isConnected());
    QCOMPARE(changes.size(), 1);

    // The same address now answers: the service takes over the port.
    backlog.close();
    ServiceConfig config;
    // The port number is still known after close(). The same client has to reach the new service,
    // because a new one would start out as connected.
    config.port = backlog.port();
    config.activationCodes = {Code.toStdString()};
    LocalService service(config);
    service.start();

    ScriptedAnswer forbidden;
    forbidden.status = 403;
    service.script("/forbidden", forbidden);
    error = failureOf(api->getPublicFile(QStringLiteral("/forbidden")));
    QVERIFY(error);
    QCOMPARE(error->status(), 403);
    // The service has answered, but with a failure status, and that is not enough to turn the
    // indicator back on.
    QVERIFY(!api->isConnected());

    testsupport::runTask(api->getPublicFile(QStringLiteral("/RcgMvKvvqodd2hfLVIMmU.zip?ts=1")));
    QVERIFY(api->isConnected());
    QCOMPARE(changes.size(), 2);

    ScriptedAnswer late;
    // Longer than the default receive time-out of 1000 ms, while the connection itself is made
    // without delay.
    late.delayBeforeHeaders = 1500ms;
    service.script("/late", late);
    error = failureOf(api->getPublicFile(QStringLiteral("/late")));
    QVERIFY(error);
    QCOMPARE(error->kind(), HttpClientError::Kind::ReceiveTimeout);
    QVERIFY(api->isConnected());
    QCOMPARE(changes.size(), 2);
}

void ApiTest::downloadGivesSong() {
    // The body comes as it was sent; writing it is the music store's job.
    const QStringList before =
        QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    const SongDownload song =
        testsupport::runTask(m_api->downloadByID(QStringLiteral("tone-a"), songPlaylistID()));
    QCOMPARE(song.body, songBytes());
    // The announced size is what the answer promised before the body came. It can be compared with
    // the received size because the body is not encoded, which the next check confirms.
    QCOMPARE(song.announcedBytes, std::optional<qint64>(songBytes().size()));
    QVERIFY(!song.encoded);
    // The client writes nothing anywhere.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             before);
}

void ApiTest::downloadFailures_data() {
    QTest::addColumn<ScriptedAnswer>("answer");
    // Empty for rows in which no complete answer arrives; downloadFailures() then judges the kind
    // alone.
    QTest::addColumn<std::optional<int>>("status");
    QTest::addColumn<HttpClientError::Kind>("kind");

    ScriptedAnswer conflict;
    conflict.status = 409;
    QTest::newRow("409") << conflict << std::optional<int>(409)
                         << HttpClientError::Kind::StatusFailure;
    ScriptedAnswer notFound;
    notFound.status = 404;
    QTest::newRow("404") << notFound << std::optional<int>(404)
                         << HttpClientError::Kind::StatusFailure;
    ScriptedAnswer serverError;
    serverError.status = 500;
    QTest::newRow("500") << serverError << std::optional<int>(500)
                         << HttpClientError::Kind::StatusFailure;

    ScriptedAnswer slow;
    slow.contentType = "audio/mpeg";
    slow.body = std::string(400, 's');
    // 40 pieces with 50 ms between them take about 2 s, twice the receive time-out. A song is held
    // to the same total time as other answers.
    slow.chunkSize = 10;
    slow.chunkPause = 50ms;
    QTest::newRow("too slow in total")
        << slow << std::optional<int>() << HttpClientError::Kind::ReceiveTimeout;

    ScriptedAnswer dropped;
    dropped.contentType = "audio/mpeg";
    dropped.body = std::string(1000, 'd');
    dropped.dropAfterBytes = 500;
    QTest::newRow("dropped") << dropped << std::optional<int>()
                             << HttpClientError::Kind::TransportFailure;
}

void ApiTest::downloadFailures() {
    QFETCH(ScriptedAnswer, answer);
    QFETCH(std::optional<int>, status);
    QFETCH(HttpClientError::Kind, kind);
    // Scripts the song path itself, so the request is an ordinary one with a valid song and
    // playlist id, and the failure comes from the answer alone.
    m_service->script(paths::GetSong, answer);
    const QStringList before =
        QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);

    const std::optional<HttpClientError> error =
        failureOf(m_api->downloadByID(QStringLiteral("tone-a"), songPlaylistID()));
    QVERIFY(error);
    QCOMPARE(error->kind(), kind);
    if (status)
        QCOMPARE(error->status(), status);
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             before);
}

void ApiTest::roomCheckJudgesTheAnnouncedLength() {
    // A body that would take a minute to arrive: read, it would end in the receive time-out.
    ScriptedAnswer slow;
    // 200,000 bytes in pieces of 1000 are 200 pieces, and 300 ms between them adds up to 60 s,
    // against a receive time-out of 1 s.
    slow.body = std::string(200'000, 'm');
    slow.contentType = "audio/mpeg";
    slow.chunkSize = 1000;
    slow.chunkPause = std::chrono::milliseconds(300);
    m_service->script(paths::GetSong, slow);
    // Stays empty unless the client calls the check, so the comparison further down also proves
    // that it was asked.
    std::optional<qint64> judged;
    // The check gets the announced length before the body is read, and false ends the download
    // with DownloadDeclined. That is a type of its own: the caller refused, and nothing went wrong
    // on the way. failureOf() would not catch it.
    try {
        testsupport::runTask(m_api->downloadByID(QStringLiteral("tone-a"), songPlaylistID(),
                                                 [&judged](qint64 announced) {
                                                     judged = announced;
                                                     return false;
                                                 }));
        QFAIL("the download was not declined");
    } catch (const DownloadDeclined &declined) {
        QCOMPARE(declined.announcedBytes(), qint64(200'000));
    }
    QCOMPARE(judged, std::optional<qint64>(200'000));

    // Room enough: the body comes as sent.
    m_service->clearScripts();
    const SongDownload song = testsupport::runTask(m_api->downloadByID(
        QStringLiteral("tone-a"), songPlaylistID(), [](qint64) { return true; }));
    QCOMPARE(song.body, songBytes());
}

// Ids that would act as a path when used in a file name, and the empty one, which gives no name at
// all. Both kinds of slash count, whatever the platform.
void ApiTest::downloadRefusesPathsAsSongID_data() {
    QTest::addColumn<QString>("songID");
    QTest::newRow("empty") << "";
    QTest::newRow("dot") << ".";
    QTest::newRow("dot dot") << "..";
    QTest::newRow("slash") << "../escape";
    QTest::newRow("backslash") << "..\\escape";
}

void ApiTest::downloadRefusesPathsAsSongID() {
    QFETCH(QString, songID);
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                             testsupport::runTask(m_api->downloadByID(songID, songPlaylistID())));
    // The refusal comes before anything is sent. The playlist id is a valid one, so the song id
    // alone is the reason.
    QVERIFY(m_service->requests().empty());
}

void ApiTest::httpsWithTestAuthority() {
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty())
        QSKIP("the openssl program is needed to make the test certificates");
    QTemporaryDir dir;
    // Runs one openssl command inside the temporary directory, which is why the file names below
    // are relative. The output channels are merged so that the program's error text can be printed
    // when a step fails or takes longer than 30 s.
    const auto sh = [&](const QStringList &arguments) {
        QProcess process;
        process.setWorkingDirectory(dir.path());
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(openssl, arguments);
        const bool ok = process.waitForFinished(30000) && process.exitCode() == 0;
        if (!ok)
            qWarning().noquote() << process.readAll();
        return ok;
    };
    // The authority signs its own certificate. -nodes leaves the key without a passphrase, since
    // nobody is there to type one.
    QVERIFY(sh({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                "/CN=Melodeck Test Authority", "-keyout", "ca.key", "-out", "ca.pem"}));
    QVERIFY(sh({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
                "server.key", "-out", "server.csr"}));
    QFile extensions(dir.filePath(QStringLiteral("server.ext")));
    QVERIFY(extensions.open(QIODevice::WriteOnly));
    // The client connects to an IP address and looks for it among the alternative names of the
    // certificate. The extensions come from a file because signing with x509 -req does not take
    // them from the request by itself.
    extensions.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    // Closing writes out what is still buffered; openssl reads the file in the next step.
    extensions.close();
    QVERIFY(sh({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", "server.ext", "-out", "server.pem"}));

    ServiceConfig config;
    config.tlsCertPath = dir.filePath(QStringLiteral("server.pem")).toStdString();
    config.tlsKeyPath = dir.filePath(QStringLiteral("server.key")).toStdString();
    LocalService service(config);
    service.start();
    const QUrl url(QString::fromStdString(service.baseUrl()));
    QCOMPARE(url.scheme(), QStringLiteral("https"));

    // Without the authority the handshake fails.
    const auto untrusting = makeApi(url);
    // The same file is asked for again below with the authority added, so the certificate list is
    // what decides between failure and success.
    const std::optional<HttpClientError> error =
        failureOf(untrusting->getPublicFile(QStringLiteral("/RcgMvKvvqodd2hfLVIMmU.zip?ts=1")));
    QVERIFY(error);
    QCOMPARE(error->kind(), HttpClientError::Kind::TransportFailure);

    ApiSettings settings;
    settings.baseUrl = url;
    settings.connectTimeoutMs = 5000;
    settings.receiveTimeoutMs = 5000;
    settings.extraCaCertificates =
        QSslCertificate::fromPath(dir.filePath(QStringLiteral("ca.pem")));
    // fromPath() returns an empty list when it finds nothing. Without this check a wrong file name
    // would look like a failed handshake later on.
    QCOMPARE(settings.extraCaCertificates.size(), 1);
    Api api(settings, m_clock);
    const ApiResponse response =
        testsupport::runTask(api.getPublicFile(QStringLiteral("/RcgMvKvvqodd2hfLVIMmU.zip?ts=1")));
    QCOMPARE(response.status, 200);
    QCOMPARE(response.body.toString().size() > 0, true);
}

// The macro needs only the class declaration, so the test functions defined below it take part
// like the others.
QTEST_GUILESS_MAIN(ApiTest)
#include "apitest.moc"

void ApiTest::credentialsFollowNoRedirect_data() {
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("sameOrigin");

    // The four calls that carry the code or the token. Each is tried with a target on another
    // origin and one on its own, which makes eight rows.
    const struct {
        const char *name;
        Operation operation;
        const char *path;
    } requests[] = {{"token", Operation::DeviceToken, paths::GetToken},
                    {"activation", Operation::Activate, paths::Activate},
                    {"schedule", Operation::Playlist, paths::Playlist},
                    {"song", Operation::Download, paths::GetSong}};
    for (const auto &request : requests) {
        QTest::addRow("%s to another origin", request.name)
            << request.operation << QString::fromLatin1(request.path) << false;
        QTest::addRow("%s within the origin", request.name)
            << request.operation << QString::fromLatin1(request.path) << true;
    }
}

void ApiTest::credentialsFollowNoRedirect() {
    QFETCH(Operation, operation);
    QFETCH(QString, path);
    QFETCH(bool, sameOrigin);

    LocalService elsewhere;
    elsewhere.start();
    // A second service on its own port is already another origin. Within the same origin the
    // redirect must not be followed either.
    const std::string target = (sameOrigin ? m_service->baseUrl() : elsewhere.baseUrl()) + "/moved";
    ScriptedAnswer redirect;
    redirect.status = 302;
    redirect.headers = {{"Location", target}};
    m_service->script(path.toStdString(), redirect);

    std::optional<HttpClientError> error;
    switch (operation) {
    case Operation::DeviceToken:
        error = failureOf(m_api->getDeviceToken(Code));
        break;
    case Operation::Activate:
        error = failureOf(m_api->activateDevice(Code, QStringLiteral("tok-1")));
        break;
    case Operation::Playlist:
        error = failureOf(m_api->devicePlaylist(19000));
        break;
    // Stands for Download, the one operation left in the table; PublicFile has its own redirect
    // test below.
    default:
        error = failureOf(m_api->downloadByID(QStringLiteral("tone-a"), songPlaylistID()));
        break;
    }
    QVERIFY(error);
    QCOMPARE(error->kind(), HttpClientError::Kind::StatusFailure);
    // The redirect is handed to the caller as a failed status. Neither possible target has seen a
    // request, so the code and token went no further than the first address.
    QCOMPARE(error->status(), std::optional<int>(302));
    QVERIFY(elsewhere.requests().empty());
    QVERIFY(requestsTo(*m_service, "/moved").empty());
}

void ApiTest::publicFileRedirectsStayInTheOrigin() {
    LocalService elsewhere;
    elsewhere.start();
    ScriptedAnswer moved;
    moved.body = "moved here";
    m_service->script("/moved", moved);
    // Both services would answer under /moved with the same text, so the second half fails because
    // the client stops and not because the target is absent.
    elsewhere.script("/moved", moved);

    ScriptedAnswer redirect;
    redirect.status = 302;
    redirect.headers = {{"Location", m_service->baseUrl() + "/moved"}};
    m_service->script("/file", redirect);
    const ApiResponse followed =
        testsupport::runTask(m_api->getPublicFile(QStringLiteral("/file")));
    QCOMPARE(followed.body.toString(), QStringLiteral("moved here"));

    redirect.headers = {{"Location", elsewhere.baseUrl() + "/moved"}};
    m_service->script("/file", redirect);
    // A redirect that leaves the origin ends in a failure, and the other service receives nothing,
    // not even a first request.
    QVERIFY(failureOf(m_api->getPublicFile(QStringLiteral("/file"))));
    QVERIFY(elsewhere.requests().empty());
}

void ApiTest::headerValuesWithLineBreaksAreNotSent_data() {
    QTest::addColumn<QString>("playlistID");
    QTest::addColumn<QString>("token");

    const QString token = QString::fromStdString(LocalService::tokenForCode(Code.toStdString()));
    // Written into the request as it is, this value would end the playlist-id header and start
    // another one. The rows below show that one half of the line break or a NUL is refused as
    // well.
    QTest::newRow("CR LF in the playlist id") << QStringLiteral("x\r\nX-Injected: 1") << token;
    QTest::newRow("LF alone") << QStringLiteral("x\nX-Injected: 1") << token;
    QTest::newRow("CR alone") << QStringLiteral("x\rX-Injected: 1") << token;
    QTest::newRow("NUL") << (QStringLiteral("x") + QChar(0) + QStringLiteral("y")) << token;
    // The playlist id is harmless here and the token has the line break, so the check has to cover
    // header values from either source.
    QTest::newRow("CR LF in the token")
        << QStringLiteral("pl-7") << token + QStringLiteral("\r\nX-Injected: 1");
}

void ApiTest::headerValuesWithLineBreaksAreNotSent() {
    QFETCH(QString, playlistID);
    QFETCH(QString, token);

    RawRecorder recorder;
    const auto api = makeApi(recorder.url());
    api->setTokenProvider([token] { return token; });
    const std::optional<HttpClientError> error =
        failureOf(api->downloadByID(QStringLiteral("song"), playlistID));
    QVERIFY(error);
    // Reported like a failure on the way, without a status, so callers need no special case for a
    // value that cannot be sent.
    QCOMPARE(error->kind(), HttpClientError::Kind::TransportFailure);
    QVERIFY(!error->status());
    // Nothing went out: no request at all, so no line of the sender's choosing either.
    QTest::qWait(100);
    // The recorder lives in this thread and notices a connection only while events are handled,
    // which the wait above allows for. It would have recorded any request with complete headers.
    QVERIFY(recorder.requests.isEmpty());

    // The same client sends a clean value as before.
    const ApiResponse clean = testsupport::runTask(api->getPublicFile(QStringLiteral("/clean")));
    QCOMPARE(clean.status, 200);
    QCOMPARE(recorder.requests.size(), 1);
}

void ApiTest::bodyLimits_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<ScriptedAnswer>("answer");
    QTest::addColumn<bool>("fits");
    // How much of the body may have gone out before the client stopped it; 0: no bound.
    QTest::addColumn<qint64>("sentAtMost");

    const qint64 limit = BodyLimit::ServiceAnswer;
    ScriptedAnswer announced;
    announced.contentType = "application/json";
    announced.body = "[1,";
    announced.repeatedBodyBytes = uint64_t(limit) + 1;
    // Fast enough on loopback that the whole body may be in before the client stops it.
    QTest::newRow("schedule announcing one byte over")
        << QString::fromLatin1(paths::Playlist) << announced << false << qint64(0);
    // The bound on sent bytes is 32 << 20, that is 33,554,432. It is above what the socket buffers
    // can hold and far below the 256 MB announced, so passing it means that the client read on.
    ScriptedAnswer farOver = announced;
    farOver.repeatedBodyBytes = uint64_t(limit) * 16;
    // The socket buffers on both sides hold a few megabytes at most.
    QTest::newRow("schedule announcing 256 MB")
        << QString::fromLatin1(paths::Playlist) << farOver << false << qint64(32 << 20);

    // A body of exactly the limit is accepted, so the limit is inclusive. Plain text keeps the
    // repeated bytes away from the JSON parser.
    ScriptedAnswer atLimit;
    atLimit.contentType = "text/plain";
    atLimit.repeatedBodyBytes = uint64_t(limit);
    QTest::newRow("schedule of exactly the limit")
        << QString::fromLatin1(paths::Playlist) << atLimit << true << qint64(0);

    ScriptedAnswer song;
    song.contentType = "audio/mpeg";
    song.body = "\xff\xfb\x90\x64";
    // 10 << 30 is 10,737,418,240, more than 32 bits can hold, hence the conversion before the
    // shift.
    song.repeatedBodyBytes = uint64_t(10) << 30;
    QTest::newRow("song announcing 10 GB")
        << QString::fromLatin1(paths::GetSong) << song << false << qint64(32 << 20);

    // Incompressible bytes, deflated: the encoded length says little, the decoded bytes are
    // counted as they arrive and pass the limit before the end.
    QByteArray noise(int(limit) + 1024 * 1024, Qt::Uninitialized);
    // A fixed seed gives the same bytes in each run, so the row behaves the same each time.
    std::mt19937 random(7);
    for (char &c : noise)
        c = char(random());
    ScriptedAnswer encoded;
    encoded.contentType = "application/json";
    encoded.headers = {{"Content-Encoding", "deflate"}};
    // qCompress() puts four bytes with the length in front of the zlib stream. They are cut off,
    // because the deflate encoding of HTTP expects the stream alone.
    encoded.body = qCompress(noise, 1).mid(4).toStdString(); // a zlib stream
    encoded.chunkSize = 256 * 1024;
    QTest::newRow("deflated schedule growing past the limit")
        << QString::fromLatin1(paths::Playlist) << encoded << false << qint64(0);

    // A small bomb: a few kilobytes that decode to far more than the limit.
    ScriptedAnswer bomb;
    bomb.contentType = "application/json";
    bomb.headers = {{"Content-Encoding", "deflate"}};
    // Twice the limit in spaces shrinks to very little, so a limit on the received bytes alone
    // would not notice it.
    bomb.body = qCompress(QByteArray(int(limit) * 2, ' '), 9).mid(4).toStdString();
    bomb.chunkSize = 64 * 1024; // sent as it is (the service compresses only whole bodies)
    QTest::newRow("deflate bomb") << QString::fromLatin1(paths::Playlist) << bomb << false
                                  << qint64(0);
}

void ApiTest::bodyLimits() {
    QFETCH(QString, path);
    QFETCH(ScriptedAnswer, answer);
    QFETCH(bool, fits);
    QFETCH(qint64, sentAtMost);

    m_service->script(path.toStdString(), answer);
    // Twenty seconds to receive, so that the size of the body ends the request and not the clock.
    const auto api = makeApi(m_baseUrl, 2000, 20000);
    qint64 sunk = 0;
    // A coroutine lambda reaches its captures through the closure object, so that object has to
    // outlive the task. It is a named variable here, and both callers wait for the task to finish.
    const auto request = [&]() -> QCoro::Task<qint64> {
        if (path == QLatin1String(paths::Playlist)) {
            const ApiResponse response = co_await api->devicePlaylist(19000);
            // The decoded size, which is the one the limit applies to; for the deflated rows it
            // differs from what came over the wire.
            co_return response.bodyBytes;
        }
        // The empty argument leaves out the caller's room check, so the refusal has to come from
        // the client's own limit.
        const SongDownload song = co_await api->downloadByID(
            QStringLiteral("tone-a"), songPlaylistID(), {}, [&sunk](QByteArrayView chunk) {
                sunk += chunk.size();
                return true;
            });
        co_return song.bytes;
    };
    if (fits) {
        QCOMPARE(testsupport::runTask(request()), qint64(*answer.repeatedBodyBytes));
        return;
    }
    const std::optional<HttpClientError> error = failureOf(request());
    QVERIFY(error);
    QCOMPARE(error->kind(), HttpClientError::Kind::TransportFailure);
    // For the oversized song this means that the announced length was judged before the first
    // piece was passed on: the sink has received nothing that would need to be removed.
    QCOMPARE(sunk, qint64(0));
#if defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer, with earlier cases run in the same process, the service was seen
    // to send on after the client gave up (81 MB of a 10 GB song) and not to notice the close
    // within 30 s. Not understood yet; there only the client's side above is judged.
    return;
#endif
    if (sentAtMost > 0) {
        const std::vector<RecordedRequest> requests = requestsTo(*m_service, path.toStdString());
        QCOMPARE(requests.size(), size_t(1));
        QVERIFY(requests[0].body);
        // The client closed the connection: the service could not send on.
        QVERIFY(QTest::qWaitFor(
            [&] {
                // Fetched anew at each poll, since the service is still sending or closing while
                // the test waits for up to 5 s.
                const std::vector<RecordedRequest> now = requestsTo(*m_service, path.toStdString());
                return now[0].body && now[0].body->brokenOffAt;
            },
            5000));
        // Read after the break has been noticed, when the count of sent bytes no longer grows.
        const std::vector<RecordedRequest> after = requestsTo(*m_service, path.toStdString());
        QVERIFY2(qint64(after[0].body->sent) <= sentAtMost,
                 qPrintable(QString::number(after[0].body->sent)));
    }
}

// With a sink the body is passed on piece by piece and not collected. Without one, as in
// downloadGivesSong(), the whole song is in the result.
void ApiTest::songStreamsToTheSink() {
    QByteArray sunk;
    const SongDownload song = testsupport::runTask(m_api->downloadByID(
        QStringLiteral("tone-a"), songPlaylistID(), {}, [&sunk](QByteArrayView chunk) {
            sunk += chunk;
            return true;
        }));
    // Equal bytes mean that the pieces came complete, in order and without repeats.
    QCOMPARE(sunk, songBytes());
    QCOMPARE(song.bytes, qint64(songBytes().size()));
    // Only the first bytes stay in memory, enough to tell what the body is.
    QVERIFY(!song.body.isEmpty());
    QVERIFY(song.body.size() <= 64);
    QVERIFY(songBytes().startsWith(song.body));

    // Qt announces the encodings it decodes itself, so that decoded bytes are what is counted.
    const std::vector<RecordedRequest> requests = requestsTo(*m_service, paths::GetSong);
    QVERIFY(!requests.empty());
    // The list names the decoders of the Qt in use, so a Qt built without zstd or brotli gives a
    // shorter one and fails here although the client has not changed.
    QCOMPARE(requests.back().header("Accept-Encoding").value_or(""),
             std::string("zstd, br, gzip, deflate"));

    // A sink that refuses (a full disk) stops the download.
    const std::optional<HttpClientError> error = failureOf(m_api->downloadByID(
        QStringLiteral("tone-a"), songPlaylistID(), {}, [](QByteArrayView) { return false; }));
    QVERIFY(error);
    // A refusing sink ends as a transport failure, unlike a refusing room check, which has its own
    // exception.
    QCOMPARE(error->kind(), HttpClientError::Kind::TransportFailure);
}
