/*
 * Drives the pairing of a device from typed text to stored result: the screen's mask shapes the
 * code, a press starts Device's attempt, Api carries it over loopback to a local service, and the
 * outcome shows as device status, stored record and token, or a snack in the messenger. One
 * service runs for the whole class, while init() rebuilds the client side before each test
 * function and each data row. Tests script the service's answers before the press, then compare
 * the recorded requests, the preferences and the fake credential store. Two tests swap in an Api
 * with another address and call Device::tryActivate directly, without the screen.
 */
#include "api/api.h"
#include "localservice.h"
#include "platform/clock.h"
#include "platform/credentialstore.h"
#include "screens/activationscreen.h"
#include "services/device.h"
#include "services/messenger.h"
#include "support/fullbacklog.h"
#include "support/testsupport.h"

#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using localservice::ScriptedAnswer;
using testsupport::runTask;
namespace paths = localservice::paths;

namespace {
// The same twelve digits in two forms: Code is what the service knows and what has to arrive in
// the "code" header, MaskedCode is what the field shows. Comparing a header with Code therefore
// also proves that the hyphens were removed before sending.
const std::string Code = "123456789012";
const QString MaskedCode = QStringLiteral("1234-5678-9012");
} // namespace

// Pairing: the screen's field and button, and Device::tryActivate over loopback against the
// local service.
class ActivationTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // The order of these members matters: they are destroyed in reverse, so the screen goes before
    // the device and messenger it was given, and the device before its Api, preferences and
    // credentials.
    std::unique_ptr<localservice::LocalService> m_service;
    ManualClock m_clock;
    std::unique_ptr<Api> m_api;
    std::unique_ptr<QSettings> m_preferences;
    FakeCredentialStore m_credentials;
    std::unique_ptr<Device> m_device;
    std::unique_ptr<Messenger> m_messenger;
    std::unique_ptr<ActivationScreen> m_screen;

    std::vector<std::string> requestedPaths() const {
        std::vector<std::string> result;
        for (const auto &request : m_service->requests())
            result.push_back(request.path);
        return result;
    }

    // Each edit builds on what the field shows at that moment, so separators the mask has added
    // are already in the text: after "1234" the digit 5 arrives as "12345" and the field turns it
    // into "1234-5".
    void typeCode(const QString &text) {
        for (const QChar c : text)
            m_screen->edit(m_screen->code() + c);
    }

    /// Presses the button and waits for the attempt to end.
    void pressAndWait() {
        m_screen->press();
        // The wait runs the event loop, without which the attempt could not go on. Its 10 s bound
        // leaves room for the 2 s time-outs set in init(). On failure the macro returns from this
        // helper only, and the calling test runs on.
        QTRY_VERIFY_WITH_TIMEOUT(!m_screen->inFlight(), 10000);
    }

private Q_SLOTS:
    void initTestCase() {
        m_service = std::make_unique<localservice::LocalService>();
        m_service->start();
    }

    void init() {
        // The service outlives the tests, so a script left by one row would answer the next row's
        // attempt, and old requests would spoil the counts.
        m_service->clearScripts();
        m_service->clearRequests();
        // Registers the code anew, so that a successful activation in an earlier test has no
        // effect on this one.
        m_service->removeActivationCode(Code);
        m_service->addActivationCode(Code);
        // The two numbers are the connect and receive time-outs in milliseconds. The row "answer
        // too late" relies on the second: its answer is held back for 2500 ms.
        m_api = std::make_unique<Api>(
            ApiSettings{QUrl(QString::fromStdString(m_service->baseUrl())), 2000, 2000, {}},
            m_clock);
        // The file is named after the test function, so the rows of one function share it. Without
        // the clear() below, a record stored by one row would still be there for the next.
        m_preferences = std::make_unique<QSettings>(
            m_dir.filePath(QString::fromLatin1(QTest::currentTestFunction()) + ".conf"),
            QSettings::IniFormat);
        m_preferences->clear();
        m_credentials = FakeCredentialStore();
        m_device = std::make_unique<Device>(*m_api, *m_preferences, m_credentials, "2.0.1");
        // Has to follow the emptying of both stores, because init() restores an earlier activation
        // from them. If this check fails, QTest does not run the test function.
        QVERIFY(runTask(m_device->init()));
        m_messenger = std::make_unique<Messenger>();
        m_screen = std::make_unique<ActivationScreen>(*m_device, *m_messenger);
    }

    // applyMask() takes the text before and after an edit and returns what the field shows. An
    // accepted edit is regrouped in fours; in the refused rows the result equals the previous
    // text.
    void maskFiltersTyping_data() {
        QTest::addColumn<QString>("previous");
        QTest::addColumn<QString>("edited");
        QTest::addColumn<QString>("shown");
        QTest::newRow("first digit") << ""
                                     << "1"
                                     << "1";
        QTest::newRow("four digits, no separator yet") << "123"
                                                       << "1234"
                                                       << "1234";
        QTest::newRow("fifth digit brings the separator") << "1234"
                                                          << "12345"
                                                          << "1234-5";
        QTest::newRow("letter refused") << "1234-5"
                                        << "1234-5a"
                                        << "1234-5";
        QTest::newRow("letter inside refused") << "12"
                                               << "1x2"
                                               << "12";
        QTest::newRow("twelfth digit") << "1234-5678-901"
                                       << "1234-5678-9012" << MaskedCode;
        QTest::newRow("thirteenth digit refused") << MaskedCode << MaskedCode + "3" << MaskedCode;
        QTest::newRow("pasted plain digits") << ""
                                             << "123456789012" << MaskedCode;
        // Deleting the 5 from "1234-5" leaves "1234-". The hyphen goes as well, since a separator
        // is shown only with a digit after it, and the next deletion then meets the 4.
        QTest::newRow("deleting a digit drops its separator") << "1234-5"
                                                              << "1234-"
                                                              << "1234";
        // The second character counts as a digit for QChar::isDigit(), so the mask has to accept 0
        // to 9 by a narrower test than that.
        QTest::newRow("non-ASCII digit refused") << "1" << QString::fromUtf8("1٣") << "1";
    }
    void maskFiltersTyping() {
        QFETCH(QString, previous);
        QFETCH(QString, edited);
        QFETCH(QString, shown);
        QCOMPARE(ActivationScreen::applyMask(previous, edited), shown);
    }

    void validationAppearsOnlyAfterFirstPress() {
        // Eight digits are too few but not none, which selects the message about a correct code
        // and not the one about an empty field.
        typeCode("12345678");
        QCOMPARE(m_screen->validationMessage(), QString());
        m_screen->press();
        QCOMPARE(m_screen->validationMessage(), QStringLiteral("Корректно введите код активации"));
        QVERIFY(!m_screen->inFlight());
        // Makes eleven digits, still one short, so the message has to stay.
        typeCode("901");
        QCOMPARE(m_screen->validationMessage(), QStringLiteral("Корректно введите код активации"));
        typeCode("2"); // the message follows the text without another press
        QCOMPARE(m_screen->validationMessage(), QString());
        QVERIFY(m_service->requests().empty());
    }

    void emptyFieldAsksForTheCode() {
        m_screen->press();
        QCOMPARE(m_screen->validationMessage(), QStringLiteral("Введите код активации"));
        QVERIFY(m_service->requests().empty());
    }

    void successStoresRecordAndToken() {
        typeCode("123456789012");
        QCOMPARE(m_screen->code(), MaskedCode);
        // Attached after init(), so the count covers the attempt alone: one change, straight to
        // active.
        QSignalSpy status(m_device.get(), &Device::statusChanged);
        pressAndWait();
        QCOMPARE(m_device->status(), EDeviceStatus::active);
        QCOMPARE(status.count(), 1);
        const QString token =
            QString::fromStdString(localservice::LocalService::tokenForCode(Code));
        QCOMPARE(m_credentials.entries.value(Device::TokenEntry), token);
        QCOMPARE(m_device->token(), std::optional<QString>(token));
        // The record goes to an ordinary settings file and the token to the credential store; the
        // record must not contain the token. The prefix also pins "name" as the first member of
        // the JSON.
        const QString stored = m_preferences->value(Device::RecordKey).toString();
        QVERIFY2(stored.startsWith(R"({"name":)") && !stored.contains(token), qPrintable(stored));
        QVERIFY(m_messenger->messages().isEmpty());

        // Pairing takes two requests: a HEAD that asks for the token belonging to the code, then
        // the activation, which sends the code again together with the token just received.
        const auto requests = m_service->requests();
        QCOMPARE(requests.size(), size_t(2));
        QCOMPARE(requests[0].method, std::string("HEAD"));
        QCOMPARE(requests[0].header("code"), std::optional<std::string>(Code));
        QCOMPARE(requests[1].path, std::string(paths::Activate));
        QCOMPARE(requests[1].header("code"), std::optional<std::string>(Code));
        QCOMPARE(requests[1].header("device-token"),
                 std::optional<std::string>(token.toStdString()));

        // A new Device reads back what was stored.
        Device again(*m_api, *m_preferences, m_credentials, "2.0.1");
        QVERIFY(runTask(again.init()));
        QCOMPARE(again.status(), EDeviceStatus::active);
        QCOMPARE(again.toString(), m_device->toString());
    }

    void failuresBecomeSnacks_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text");
        // 1 when the token request already fails, because the activation is then not sent; 2 when
        // the activation itself is refused or late.
        QTest::addColumn<int>("requestsMade");
        QTest::addColumn<bool>("emptyTokenHeader");
        QTest::addColumn<int>("delayMs");
        QTest::newRow("403 on the token request")
            << paths::GetToken << 403 << "Устройство не найдено" << 1 << false << 0;
        QTest::newRow("403 on the activation")
            << paths::Activate << 403 << "Устройство не найдено" << 2 << false << 0;
        QTest::newRow("409 on the token request")
            << paths::GetToken << 409 << "Устройство уже активировано" << 1 << false << 0;
        QTest::newRow("409 on the activation")
            << paths::Activate << 409 << "Устройство уже активировано" << 2 << false << 0;
        QTest::newRow("500 on the activation")
            << paths::Activate << 500 << "Ошибка сервера: Http status error [500]" << 2 << false
            << 0;
        // 200 without the "device-token" header: no device for this code, no second request.
        QTest::newRow("no token header")
            << paths::GetToken << 200 << "Устройство не найдено" << 1 << false << 0;
        // A header without a value names no device either.
        QTest::newRow("empty token header")
            << paths::GetToken << 200 << "Устройство не найдено" << 1 << true << 0;
        // The answer comes after the receive time-out (2 s here).
        QTest::newRow("answer too late")
            << paths::Activate << 200 << "Нет связи с сервером, проверьте интернет" << 2 << false
            << 2500;
    }
    void failuresBecomeSnacks() {
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(QString, text);
        QFETCH(int, requestsMade);
        QFETCH(bool, emptyTokenHeader);
        QFETCH(int, delayMs);
        ScriptedAnswer answer;
        answer.status = status;
        // Left out, the header is absent altogether, as the row "no token header" needs; set, it
        // is present with an empty value.
        if (emptyTokenHeader)
            answer.headers = {{"device-token", ""}};
        answer.delayBeforeHeaders = std::chrono::milliseconds(delayMs);
        m_service->script(path.toStdString(), answer);
        typeCode("123456789012");
        pressAndWait();
        QCOMPARE(m_device->status(), EDeviceStatus::needForActivation);
        QCOMPARE(m_messenger->messages().size(), 1);
        const Message message = m_messenger->messages().constFirst();
        QCOMPARE(message.type, EMessageUserType::snack);
        QCOMPARE(message.title, QStringLiteral("Ошибка"));
        QCOMPARE(message.text, text);
        QCOMPARE(int(m_service->requests().size()), requestsMade);
        // A failed attempt must leave neither half of the pairing behind, even where the token had
        // already arrived, as in the rows that fail on the activation.
        QVERIFY(!m_preferences->contains(Device::RecordKey));
        QVERIFY(m_credentials.entries.isEmpty());
    }

    void refusedConnectionNamesTheFailure() {
        m_api =
            std::make_unique<Api>(ApiSettings{QUrl("http://127.0.0.1:1"), 2000, 5000, {}}, m_clock);
        m_device = std::make_unique<Device>(*m_api, *m_preferences, m_credentials, "2.0.1");
        const ActivateResult result = runTask(m_device->tryActivate(QString::fromStdString(Code)));
        QCOMPARE(result.kind, EActivateResult::serverError);
        // Only the beginning is compared: what follows describes the transport failure, and that
        // wording is not this test's concern.
        QVERIFY2(result.text.startsWith(QStringLiteral("Ошибка сервера: ")),
                 qPrintable(result.text));
    }

    void connectTimeoutMeansNoConnection() {
        // Gives an address where connecting neither succeeds nor is refused, so the 300 ms connect
        // time-out has to end the attempt long before the 5000 ms for receiving.
        testsupport::FullBacklog backlog;
        m_api = std::make_unique<Api>(
            ApiSettings{
                QUrl(QStringLiteral("http://127.0.0.1:%1").arg(backlog.port())), 300, 5000, {}},
            m_clock);
        m_device = std::make_unique<Device>(*m_api, *m_preferences, m_credentials, "2.0.1");
        const ActivateResult result = runTask(m_device->tryActivate(QString::fromStdString(Code)));
        QCOMPARE(result.kind, EActivateResult::serverError);
        QCOMPARE(result.text, QStringLiteral("Нет связи с сервером, проверьте интернет"));
    }

    void malformedAnswerStoresNothingAndPostsNothing_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("not an object") << QByteArray("[]");
        QTest::newRow("member of the wrong type")
            << QByteArray(R"({"name":"n","created":"yesterday"})");
    }
    void malformedAnswerStoresNothingAndPostsNothing() {
        QFETCH(QByteArray, body);
        ScriptedAnswer answer;
        answer.body = body.toStdString();
        answer.contentType = "application/json";
        m_service->script(paths::Activate, answer);
        typeCode("123456789012");
        pressAndWait();
        QCOMPARE(m_device->status(), EDeviceStatus::needForActivation);
        // An unreadable answer differs from an HTTP failure here: the attempt ends and the device
        // stays unpaired, but no snack appears.
        QVERIFY(m_messenger->messages().isEmpty());
        QVERIFY(!m_preferences->contains(Device::RecordKey));
        QVERIFY(m_credentials.entries.isEmpty());
    }

    void secondPressDuringAttemptIsDropped() {
        ScriptedAnswer slow;
        slow.status = 500;
        // Keeps the first attempt in flight long enough for the second press to fall into it.
        slow.delayBeforeHeaders = std::chrono::milliseconds(300);
        m_service->script(paths::GetToken, slow);
        typeCode("123456789012");
        QSignalSpy inFlight(m_screen.get(), &ActivationScreen::inFlightChanged);
        m_screen->press();
        QVERIFY(m_screen->inFlight());
        m_screen->press();
        QTRY_VERIFY(!m_screen->inFlight());
        // One change to true and one back to false. A second accepted press would add further
        // changes, another request and another snack.
        QCOMPARE(inFlight.count(), 2);
        QCOMPARE(m_service->requests().size(), size_t(1));
        QCOMPARE(m_messenger->messages().size(), 1);
    }

    void versionLine() { QCOMPARE(m_screen->appVersion(), QStringLiteral("2.0.1")); }
};

QTEST_GUILESS_MAIN(ActivationTest)
#include "activationtest.moc"
