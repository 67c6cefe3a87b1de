/*
 * Holds the activation record, the device token and the status, and moves them between the
 * service, the preferences and the credential store. At start init() decides the status: no record
 * means activation is needed, a record with a token means active, and a record that is unreadable
 * or has no token is erased. tryActivate() fetches a token, activates with it, fills the fields
 * and stores both parts. Along these paths the status changes last, so whoever reacts to
 * statusChanged finds the fields and the token already settled.
 */
#include "services/device.h"

#include "api/api.h"
#include "common/json.h"
#include "common/logging.h"
#include "common/preferences.h"
#include "platform/credentialstore.h"

#include <QSettings>

namespace {

std::optional<QString> optionalString(const QVariantMap &object, const QString &key) {
    const QVariant value = object.value(key);
    if (json::isNull(value))
        return std::nullopt;
    // Checked explicitly because QVariant converts freely: the number 12 would otherwise pass as
    // the text "12".
    if (value.typeId() != QMetaType::QString)
        throw JsonError(
            QStringLiteral("member \"%1\" must be a string or null").arg(key).toStdString());
    return value.toString();
}

std::optional<qint64> optionalInteger(const QVariantMap &object, const QString &key) {
    const QVariant value = object.value(key);
    if (json::isNull(value))
        return std::nullopt;
    // The same strictness the other way round: the text "12" is refused, although toLongLong()
    // would accept it.
    if (!json::isInteger(value))
        throw JsonError(
            QStringLiteral("member \"%1\" must be an integer or null").arg(key).toStdString());
    return value.toLongLong();
}

QByteArray stringOrNull(const std::optional<QString> &value) {
    return value ? json::quote(*value) : QByteArray("null");
}

QByteArray integerOrNull(const std::optional<qint64> &value) {
    return value ? QByteArray::number(*value) : QByteArray("null");
}

ActivateResult resultForFailure(const HttpClientError &error) {
    // The HTTP status is looked at before the kind of error; whatever matches no case ends as a
    // server error with its description.
    if (error.status() == 403)
        return {EActivateResult::deviceNotFoundError, QStringLiteral("Устройство не найдено")};
    if (error.status() == 409)
        return {EActivateResult::deviceAlreadyActivatedError,
                QStringLiteral("Устройство уже активировано")};
    if (error.kind() == HttpClientError::Kind::ConnectTimeout ||
        error.kind() == HttpClientError::Kind::ReceiveTimeout)
        return {EActivateResult::serverError,
                QStringLiteral("Нет связи с сервером, проверьте интернет")};
    return {EActivateResult::serverError, QStringLiteral("Ошибка сервера: ") + error.description()};
}

} // namespace

Device::Device(Api &api, QSettings &preferences, CredentialStore &credentials,
               QString packageVersion, QObject *parent)
    : QObject(parent)
    , m_api(api)
    , m_preferences(preferences)
    , m_credentials(credentials)
    , m_packageVersion(std::move(packageVersion)) {}

void Device::setStatus(EDeviceStatus status) {
    if (status == m_status)
        return;
    m_status = status;
    Q_EMIT statusChanged(status);
}

std::optional<QString> Device::fillFromString(const QString &text) {
    const QVariant parsed = json::parse(text.toUtf8());
    // Valid JSON of another shape, such as an array, is refused here before a field is touched.
    if (parsed.typeId() != QMetaType::QVariantMap)
        throw JsonError("the stored device record is not an object");
    const QVariantMap record = parsed.toMap();
    m_name = optionalString(record, QStringLiteral("name"));
    m_id = optionalString(record, QStringLiteral("id"));
    // The stored record spells this key with an underscore, as toString() writes it, while the
    // service's record uses "created"; the two fill methods are not interchangeable.
    m_created = optionalInteger(record, QStringLiteral("_created"));
    m_timezoneOffset = optionalInteger(record, QStringLiteral("timezoneOffset"));
    m_playlistID = optionalString(record, QStringLiteral("playlistID"));
    return optionalString(record, QStringLiteral("token"));
}

void Device::fillFromJsonAndString(const QVariantMap &record, const QString &newToken) {
    m_name = optionalString(record, QStringLiteral("name"));
    m_id = optionalString(record, QStringLiteral("id"));
    m_created = optionalInteger(record, QStringLiteral("created"));
    m_timezoneOffset = optionalInteger(record, QStringLiteral("timezoneOffset"));
    m_playlistID = optionalString(record, QStringLiteral("playlistID"));
    // Set last, so a member of the wrong type throws while the previous token is still in place.
    m_token = newToken;
}

QByteArray Device::toString() const {
    // Absent values are written as null, so all five members are present even in an empty record.
    return "{\"name\":" + stringOrNull(m_name) + ",\"id\":" + stringOrNull(m_id) +
           ",\"_created\":" + integerOrNull(m_created) +
           ",\"timezoneOffset\":" + integerOrNull(m_timezoneOffset) +
           ",\"playlistID\":" + stringOrNull(m_playlistID) + '}';
}

QCoro::Task<> Device::writeRecord() {
    if (!m_token)
        throw CredentialStoreError("no device token to store");
    // The token goes first: if the credential store throws, no new record is written that would
    // lack its token.
    co_await m_credentials.write(QString::fromLatin1(TokenEntry), *m_token);
    if (!writePreference(m_preferences, QString::fromLatin1(RecordKey),
                         QString::fromUtf8(toString())))
        throw std::runtime_error("the preferences store did not accept the device record");
}

QCoro::Task<bool> Device::init() {
    try {
        if (m_packageVersion.isEmpty())
            throw std::runtime_error("the application's version is unknown");
        // Set before the stores are looked at, so the API has the version even when start-up fails
        // further down.
        m_appVersion = m_packageVersion;
        m_api.setAppVersion(m_appVersion);
        Q_EMIT appVersionChanged();

        // A store that cannot be read could look as if it had no record, and an activated device
        // would then be sent to activation.
        if (m_preferences.status() != QSettings::NoError)
            throw std::runtime_error("the preferences store cannot be read");
        const QVariant stored = m_preferences.value(QString::fromLatin1(RecordKey));
        if (!stored.isValid()) {
            setStatus(EDeviceStatus::needForActivation);
            co_return true;
        }

        std::optional<QString> oldToken;
        // C++ does not allow co_await inside a catch handler, so the handler only leaves this flag
        // and the clean-up is awaited after it.
        bool readable = true;
        try {
            oldToken = fillFromString(stored.toString());
        } catch (const JsonError &error) {
            qCWarning(lcDevice) << "stored device record is unreadable:" << error.what();
            readable = false;
        }
        if (!readable) {
            co_await forgetStoredRecord();
            co_return true;
        }

        // A token inside the record wins, and the credential store is asked only without one. If
        // that read throws, the outer handler returns false and the record stays.
        std::optional<QString> found = oldToken;
        if (!found)
            found = co_await m_credentials.read(QString::fromLatin1(TokenEntry));
        if (!found) {
            qCWarning(lcDevice) << "stored device record has no token";
            co_await forgetStoredRecord();
            co_return true;
        }
        m_token = found;
        // The token is already in use by now, and a refusal by the credential store is only
        // logged, so the device still becomes active.
        if (oldToken)
            co_await moveTokenIntoCredentialStore(*oldToken);
        setStatus(EDeviceStatus::active);
        co_return true;
    } catch (const std::exception &error) {
        qCWarning(lcDevice) << "device start-up failed:" << error.what();
        co_return false;
    }
}

// The token is taken by value, so the coroutine owns its copy across the suspension.
QCoro::Task<> Device::moveTokenIntoCredentialStore(QString oldToken) {
    // Earlier versions kept the token inside the record. Move it; if the credential store
    // refuses, keep the old record and try again at the next start.
    try {
        // The token must be in the credential store before the record is rewritten, because
        // toString() leaves it out and the old copy would be lost.
        co_await m_credentials.write(QString::fromLatin1(TokenEntry), oldToken);
    } catch (const CredentialStoreError &error) {
        qCWarning(lcDevice) << "could not move the device token into the credential store:"
                            << error.what();
        co_return;
    }
    // The record without the token; if it is not written, the token moves again next time.
    if (!writePreference(m_preferences, QString::fromLatin1(RecordKey),
                         QString::fromUtf8(toString())))
        qCWarning(lcDevice) << "could not store the device record without its token";
}

QCoro::Task<> Device::forgetStoredRecord() {
    // A refusal by either store is only logged, and the fields in memory are cleared regardless.
    if (!removePreference(m_preferences, QString::fromLatin1(RecordKey)))
        qCWarning(lcDevice) << "could not remove the stored device record";
    try {
        co_await m_credentials.remove(QString::fromLatin1(TokenEntry));
    } catch (const CredentialStoreError &error) {
        qCWarning(lcDevice) << "could not remove the device token:" << error.what();
    }
    m_name.reset();
    m_id.reset();
    m_created.reset();
    m_timezoneOffset.reset();
    m_playlistID.reset();
    m_token.reset();
    setStatus(EDeviceStatus::needForActivation);
}

QCoro::Task<ActivateResult> Device::tryActivate(QString code) {
    QString newToken;
    QVariant body;
    try {
        // Two requests in order: the first answers with the token in a header, the second needs
        // that token together with the code.
        const ApiResponse tokenAnswer = co_await m_api.getDeviceToken(code);
        const std::optional<QByteArray> header = tokenAnswer.header("device-token");
        // An empty value identifies no device either.
        if (!header || header->isEmpty())
            co_return ActivateResult{EActivateResult::deviceNotFoundError,
                                     QStringLiteral("Устройство не найдено")};
        newToken = QString::fromUtf8(*header);
        body = (co_await m_api.activateDevice(code, newToken)).body;
    } catch (const HttpClientError &error) {
        co_return resultForFailure(error);
    }
    // From here on errors are no longer turned into results: a malformed body or a refusing store
    // throws to the caller, and the status stays as it was.
    if (body.typeId() != QMetaType::QVariantMap)
        throw JsonError("the activation answer is not a JSON object");
    fillFromJsonAndString(body.toMap(), newToken);
    co_await writeRecord();
    // Reached only after both stores have taken their part, so the active status is not announced
    // for an activation that was not saved.
    setStatus(EDeviceStatus::active);
    co_return ActivateResult{EActivateResult::done, QStringLiteral("Устройство активировано")};
}
