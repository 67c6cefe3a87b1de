#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <optional>

class Api;
class CredentialStore;
class QSettings;

/// Kinds of outcome of one activation attempt; errors first, `done` last.
enum class EActivateResult { serverError, deviceNotFoundError, deviceAlreadyActivatedError, done };

/// Outcome of one activation attempt with the text for the operator.
struct ActivateResult {
    EActivateResult kind;
    QString text;
};

/// This installation as the service knows it: the activation record, the device token and the
/// status that decides what the rest of the player does.
class Device : public QObject {
    Q_OBJECT
    Q_PROPERTY(EDeviceStatus status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString appVersion READ appVersion NOTIFY appVersionChanged)

public:
    enum class EDeviceStatus { checked, needForActivation, active };
    Q_ENUM(EDeviceStatus)

    /// Preferences key of the stored record, credential entry of the token.
    static constexpr auto RecordKey = "device";
    static constexpr auto TokenEntry = "deviceToken";

    /// `packageVersion` is the version the application is packaged with; empty when the
    /// platform could not tell it.
    Device(Api &api, QSettings &preferences, CredentialStore &credentials, QString packageVersion,
           QObject *parent = nullptr);

    // The activation record as last filled; the token is kept apart from the stored record.
    std::optional<QString> name() const { return m_name; }
    std::optional<QString> id() const { return m_id; }
    std::optional<qint64> created() const { return m_created; }
    std::optional<qint64> timezoneOffset() const { return m_timezoneOffset; }
    std::optional<QString> token() const { return m_token; }
    std::optional<QString> playlistID() const { return m_playlistID; }

    QString appVersion() const { return m_appVersion; }
    EDeviceStatus status() const { return m_status; }
    /// Notifies only when the value changes.
    void setStatus(EDeviceStatus status);

    /// Loads the stored record and token and decides the status. False when the version, the
    /// preferences or the credential store are unavailable; the stored data is then untouched.
    QCoro::Task<bool> init();

    /// Fills the record's fields from a stored record's text; returns the "token" an earlier
    /// version stored inside the record, if any. Throws JsonError when the text is unreadable.
    std::optional<QString> fillFromString(const QString &text);
    /// Fills the fields from a decoded activation record, then sets the token. Throws JsonError
    /// on the first member of the wrong type; fields set before it keep their new values.
    void fillFromJsonAndString(const QVariantMap &record, const QString &newToken);

    /// The stored record: five members in order, compact, never the token.
    QByteArray toString() const;

    /// Token to the credential store, then the record to the preferences store. Throws when
    /// either store refuses.
    QCoro::Task<> writeRecord();

    /// Exchanges a 12-digit activation code for a token and the device record. Failures of the
    /// two requests become results; anything else (malformed answer, store failures) throws.
    QCoro::Task<ActivateResult> tryActivate(QString code);

Q_SIGNALS:
    void statusChanged(Device::EDeviceStatus status);
    void appVersionChanged();

private:
    QCoro::Task<> moveTokenIntoCredentialStore(QString oldToken);
    QCoro::Task<> forgetStoredRecord();

    Api &m_api;
    QSettings &m_preferences;
    CredentialStore &m_credentials;
    QString m_packageVersion;
    QString m_appVersion;
    EDeviceStatus m_status = EDeviceStatus::checked;
    std::optional<QString> m_name;
    std::optional<QString> m_id;
    std::optional<qint64> m_created;
    std::optional<qint64> m_timezoneOffset;
    std::optional<QString> m_token;
    std::optional<QString> m_playlistID;
};

using EDeviceStatus = Device::EDeviceStatus;
