#pragma once

// Offering new versions of the player: the store's in-app update on Android, a version manifest
// and a signed installer on Windows (and macOS), nothing on the other platforms.

#include "platform/storeupdate.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

class Api;
class CodeSignature;
class CustomAlertDialog;
class ProcessLauncher;
class UpdateDialog;

/// The platform whose way of updating applies.
enum class EUpdatePlatform { android, ios, macos, windows, linux, other };

/// The platform this build runs on.
EUpdatePlatform currentUpdatePlatform();

/// A failed step of the update check or of the installer download.
class UpdateError : public std::runtime_error {
public:
    explicit UpdateError(const QString &description)
        : std::runtime_error(description.toStdString()) {}
};

namespace update {

/// major × 100,000 + minor × 1,000 + patch of a version text "major.minor.patch[.more]".
/// Every part must be a decimal number (parts after the third too, although they do not
/// count); throws UpdateError for fewer than three parts or a part that is not a number.
qint64 getExtendedVersionNumber(const QString &version);

/// A JSON value as text: strings as they are, numbers in their shortest form (reals always
/// with a fraction or exponent: 1.0), true/false/null, lists as [a, b], maps as {key: value}.
QString textForm(const QVariant &value);

/// A real number in its shortest round-trip decimal form: 50.0, 33.33333333333333, 1e+21,
/// NaN, Infinity.
QString shortestDecimal(double value);

/// "Rec: r , Total: t, p%" with p = r / t × 100 in its shortest decimal form.
QString progressLine(qint64 received, qint64 total);

/// The local name of an installer: the part of the manifest's file name after its last "/".
/// None when the file name must not be used: a part of it is not a safe file name
/// (ServiceFileName), so that neither the address nor the saved file climbs out of its place,
/// or the name does not end with ".exe" (any case) after at least one other character.
std::optional<QString> installerFileName(const QString &fileName);

/// Makes a new directory for one installer download inside `parent` (made first if missing)
/// and gives its absolute path. Its name is new (never a directory that already existed) and
/// only the owner may read, write or enter it, so that nothing but the installer lies beside it
/// when it starts (a program loads libraries from its own directory). Throws UpdateError when
/// it cannot be made.
QString makeInstallerDirectory(const QString &parent);

/// Decodes a body in the character set that the Content-Type names, or as Latin-1 when it
/// names none or one that is not supported. Throws UpdateError for bytes that are invalid in
/// that character set.
QString decodeText(const QByteArray &body, const QByteArray &contentType);

/// The version manifest from its body and Content-Type: decoded by decodeText, then read as
/// JSON. Throws UpdateError for undecodable text or a value that is not an object, JsonError
/// for invalid JSON.
QVariantMap parseManifest(const QByteArray &body, const QByteArray &contentType);

} // namespace update

/// The addresses and places the update check uses.
struct UpdateSettings {
    /// The version manifest (https; http only on a loopback host).
    QUrl manifestUrl;
    /// The file name from the manifest is appended to this text unchanged; it must be https
    /// (http only on a loopback host) and end with "/".
    QString installerBaseUrl;
    /// The documents directory, in which each installer download gets a new directory of its
    /// own (update::makeInstallerDirectory); throws when it cannot be had.
    std::function<QString()> documentsDirectory;
    EUpdatePlatform platform = currentUpdatePlatform();
    /// Time-outs of the manifest and installer requests, as for the service's requests; the
    /// installer's receive time-out grows with its size (InstallerMinimumBytesPerSecond).
    int connectTimeoutMs = 5000;
    int receiveTimeoutMs = 30000;

    /// The addresses fixed at build time and the user's documents directory.
    static UpdateSettings fromBuild();
};

/// What the update check needs from the root view.
struct UpdateHost {
    /// The running version as the package information says now ("Unknown" until it is known).
    std::function<QString()> runningVersion;
};

/// The platform facilities the update check uses.
struct UpdateTools {
    std::unique_ptr<CodeSignature> codeSignature;
    std::unique_ptr<ProcessLauncher> launcher;
    std::unique_ptr<StoreUpdate> store;

    UpdateTools();
    UpdateTools(UpdateTools &&) noexcept;
    UpdateTools &operator=(UpdateTools &&) noexcept;
    ~UpdateTools();

    /// The ones of the platform this build runs on.
    static UpdateTools system();
};

/// The three operations on the store's in-app update service (Android). It keeps no state.
class UpdateService {
public:
    explicit UpdateService(StoreUpdate &store);

    /// True when a flexible update has been started and has completed successfully; false for
    /// no update, a declined or failed update, and any failure of the store.
    QCoro::Task<bool> checkForFlexibleUpdate();
    /// The store's update information; none when the store cannot be asked.
    QCoro::Task<std::optional<AppUpdateInfo>> _checkForUpdate();
    /// Asks the store to install the downloaded update; failures are ignored.
    QCoro::Task<> completeFlexibilityUpdate();

private:
    StoreUpdate &m_store;
};

/// The root view's update operations. Create one per process, give it the root view's hooks,
/// and start `_startUpdateService()` once when the root view is inserted, without waiting.
///
/// Dialogs are models (UpdateDialog, CustomAlertDialog) handed to a presenter that the screens
/// provide; the download's progress and the installer path are properties of the updater.
/// Coroutines started here stop touching the object once it is gone.
class Updater : public QObject {
    Q_OBJECT
    /// The local path of the installer being downloaded, or last downloaded; empty before.
    Q_PROPERTY(QString installerPath READ installerPath NOTIFY installerPathChanged)
    Q_PROPERTY(qint64 bytesReceived READ bytesReceived NOTIFY downloadProgressChanged)
    /// Bytes of the installer in total as the download reports them; -1 while unknown.
    Q_PROPERTY(qint64 bytesTotal READ bytesTotal NOTIFY downloadProgressChanged)

public:
    /// Which view shows a dialog model.
    enum class DialogView { update, storeUpdateReady };
    Q_ENUM(DialogView)
    /// Shows a dialog model with its view over the root view; throws when it cannot.
    using DialogPresenter = std::function<void(QObject *dialog, DialogView view)>;

    /// Throws std::invalid_argument for addresses that are neither https nor on a loopback
    /// host, and for a base address that does not end with "/".
    Updater(UpdateSettings settings, UpdateHost host, UpdateTools tools = UpdateTools::system(),
            QObject *parent = nullptr);
    ~Updater() override;

    /// Sets who shows the dialogs; without one, opening a dialog fails.
    void setDialogPresenter(DialogPresenter presenter);

    /// Android: waits for the store and offers to install a downloaded update. Windows: starts
    /// the manifest check without waiting for it. Elsewhere nothing. Only the first call acts.
    QCoro::Task<> _startUpdateService();
    /// Reads the manifest and opens the update dialog when its version is newer.
    QCoro::Task<> _checkForUpdates();
    /// The version manifest (a JSON object); throws for a status of 400 or more, invalid text
    /// or anything but a JSON object.
    QCoro::Task<QVariantMap> loadJson();
    static qint64 getExtendedVersionNumber(const QString &version);
    /// Opens the update dialog for the manifest; throws when "version" is not a string or
    /// "description" not a list.
    void showUpdateDialog(const QVariantMap &manifest);
    /// Downloads the installer into a new directory of its own (removed again when the
    /// download fails) and, on Windows, starts it there.
    QCoro::Task<> downloadNewVersion(QString fileName);
    /// Starts the installer with "-t", "-l", "1000", in its own directory, once its code
    /// signature verifies.
    QCoro::Task<> openExeFile(QString path);
    /// Opens the dialog that offers to install the store's downloaded update.
    void showAlertDialog();

    UpdateService &updateService() { return m_updateService; }
    /// The last update dialog opened, if any.
    UpdateDialog *updateDialog() const;
    /// The last update-ready dialog opened, if any.
    CustomAlertDialog *alertDialog() const;

    /// The arguments an installer is started with.
    static QStringList installerArguments();

    /// The slowest average rate at which an installer download may arrive (512 kbit/s): a
    /// 1 GB installer may take four and a half hours, one that trickles slower is cut off.
    static constexpr qint64 InstallerMinimumBytesPerSecond = 64 * 1024;

    QString installerPath() const { return m_installerPath; }
    qint64 bytesReceived() const { return m_bytesReceived; }
    qint64 bytesTotal() const { return m_bytesTotal; }

Q_SIGNALS:
    void installerPathChanged();
    void downloadProgressChanged();

private:
    QCoro::Task<> downloadFromManifest(QVariantMap manifest);
    QCoro::Task<> download(QUrl url, QString path);
    QUrl installerUrl(const QString &fileName) const;
    void present(QObject *dialog, DialogView view);
    void setInstallerPath(const QString &path);
    void setProgress(qint64 received, qint64 total);

    UpdateSettings m_settings;
    UpdateHost m_host;
    UpdateTools m_tools;
    UpdateService m_updateService;
    DialogPresenter m_presenter;
    std::shared_ptr<Api> m_client;
    QPointer<UpdateDialog> m_updateDialog;
    QPointer<CustomAlertDialog> m_alertDialog;
    QString m_installerPath;
    qint64 m_bytesReceived = 0;
    qint64 m_bytesTotal = -1;
    bool m_started = false;
};
