/*
 * Finds a newer version, offers it in a dialog and, once the user agrees, brings it in. On Windows
 * the path runs from the manifest through a version comparison, the dialog and a download into a
 * new directory to a signature check and the start of the installer. On Android the store does the
 * download, and the dialog only asks it to finish. Coroutines that use the updater after a wait
 * hold a QPointer to it and test that first. The HTTP client is shared, so a request can outlast
 * the updater. Store failures become false or none; manifest and download failures are thrown.
 */
#include "services/update_service.h"

#include "api/api.h"
#include "buildconfig.h"
#include "common/atomicfilewriter.h"
#include "common/detachedtask.h"
#include "common/json.h"
#include "common/logging.h"
#include "common/servicefilename.h"
#include "platform/clock.h"
#include "platform/codesignature.h"
#include "platform/processlauncher.h"
#include "services/updatedialogs.h"

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QtNumeric>

#include <charconv>
#include <cmath>
#include <exception>
#include <stdexcept>

// Android is tested before Linux because Qt defines Q_OS_LINUX on Android too; in the other order
// an Android build would take the Linux branch and never ask the store.
EUpdatePlatform currentUpdatePlatform() {
#if defined(Q_OS_ANDROID)
    return EUpdatePlatform::android;
#elif defined(Q_OS_IOS)
    return EUpdatePlatform::ios;
#elif defined(Q_OS_MACOS)
    return EUpdatePlatform::macos;
#elif defined(Q_OS_WIN)
    return EUpdatePlatform::windows;
#elif defined(Q_OS_LINUX)
    return EUpdatePlatform::linux;
#else
    return EUpdatePlatform::other;
#endif
}

namespace {

// Logging lives in plain functions: some coroutines do not compile with qCDebug inside.

void logLine(const QString &line) {
    qCDebug(lcUpdate).noquote() << line;
}

void logWarning(const QString &line) {
    qCWarning(lcUpdate).noquote() << line;
}

// Accepts ASCII digits only. toLongLong alone would also take a sign or surrounding spaces, so
// "+1" or " 1" would pass as a version part.
bool isDecimalNumber(const QString &text) {
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

// Knows the name "localhost" and literal IP addresses. Another host name parses to a null address
// and counts as not loopback; no name lookup is made.
bool isLoopbackHost(const QString &host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// Throws invalid_argument rather than UpdateError, because a bad address here is an error in the
// settings, found when the updater is built, and not a failed update step.
void requireSafeUrl(const QUrl &url, const char *what) {
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() ||
        !(scheme == QLatin1String("https") ||
          (scheme == QLatin1String("http") && isLoopbackHost(url.host()))))
        throw std::invalid_argument(std::string(what) +
                                    " must be an https address (http only on a loopback host): " +
                                    url.toString().toStdString());
}

// Finds the first charset parameter, its name in any case and its value with or without quotes:
// application/json; Charset="UTF-8" gives UTF-8. The loop starts at 1 because the piece before the
// first semicolon is the media type.
std::optional<QByteArray> charsetOf(const QByteArray &contentType) {
    const QList<QByteArray> parameters = contentType.split(';');
    for (qsizetype i = 1; i < parameters.size(); ++i) {
        const QByteArray parameter = parameters.at(i).trimmed();
        const qsizetype equals = parameter.indexOf('=');
        if (equals < 0 || parameter.left(equals).trimmed().toLower() != "charset")
            continue;
        QByteArray value = parameter.mid(equals + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        return value;
    }
    return std::nullopt;
}

// The update requests go through the service client's rules for outside addresses: its
// time-outs, a body limit per kind, and redirects only where they stay https.
const Clock &updateClock() {
    // The client is given this clock and may outlive the updater (see loadJson), so the clock is a
    // static that lasts until the program ends, not a member of the updater.
    static const SystemClock clock;
    return clock;
}

// A failed request told as a failed update step, naming what was asked for.
[[noreturn]] void rethrowAsUpdateError(const char *what, const std::exception &failure) {
    // Only a status failure has a number worth telling; other failures, such as a broken
    // connection, fall through and keep their own text.
    if (const auto *http = dynamic_cast<const HttpClientError *>(&failure);
        http && http->kind() == HttpClientError::Kind::StatusFailure)
        throw UpdateError(QStringLiteral("the %1 was answered with status %2")
                              .arg(QLatin1String(what))
                              .arg(http->status().value_or(0)));
    throw UpdateError(QStringLiteral("the %1 could not be read: %2")
                          .arg(QLatin1String(what), QString::fromStdString(failure.what())));
}

// A missing key gives an invalid variant, which is not a string either, so a missing value and one
// of the wrong type end in the same error. A number is refused, not converted.
QString requireString(const QVariantMap &manifest, const QString &key) {
    const QVariant value = manifest.value(key);
    if (value.typeId() != QMetaType::QString)
        throw UpdateError(QStringLiteral("the manifest's \"%1\" is not a string").arg(key));
    return value.toString();
}

// Writes the installer to a temporary file beside its final name as the bytes arrive; only a
// complete download is renamed into place, and a failed one leaves nothing behind.
class InstallerWriter {
public:
    // Opening here means that a file that cannot be created fails the download before any request
    // is sent. After that the order is take for each piece, then commit once.
    explicit InstallerWriter(const QString &path)
        : m_file(path) {
        if (!m_file.open())
            throw UpdateError(
                QStringLiteral("cannot write %1: %2").arg(path, m_file.errorString()));
    }

    /// Appends a piece of the body; false when the file refused it.
    bool take(QByteArrayView bytes) {
        // The first refusal is final: a later piece written after a lost one would leave a hole in
        // the installer.
        if (m_failed)
            return false;
        m_failed = !m_file.write(bytes);
        return !m_failed;
    }

    bool failed() const { return m_failed; }

    [[noreturn]] void throwWriteFailure() const {
        throw UpdateError(
            QStringLiteral("cannot write %1: %2").arg(m_file.targetPath(), m_file.errorString()));
    }

    void commit() {
        // Covers a write failure that did not end the request with an error, so an incomplete file
        // is not renamed into place.
        if (m_failed)
            throwWriteFailure();
        if (!m_file.commit())
            throw UpdateError(QStringLiteral("cannot save %1: %2")
                                  .arg(m_file.targetPath(), m_file.errorString()));
    }

private:
    AtomicFileWriter m_file;
    bool m_failed = false;
};

// Always throws for the failures loadJson gives it: an UpdateError goes on unchanged, since it
// already says what went wrong, and another standard exception is retold as one. Rethrowing inside
// the try is what gives back the stored exception's type.
void rethrowManifestFailure(const std::exception_ptr &failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const UpdateError &) {
        throw;
    } catch (const std::exception &error) {
        rethrowAsUpdateError("manifest", error);
    }
}

// A sink that refused the body means the disk did; that is the failure to tell.
void rethrowInstallerFailure(const std::exception_ptr &failure, InstallerWriter &writer) {
    try {
        std::rethrow_exception(failure);
    } catch (const UpdateError &) {
        throw;
    } catch (const std::exception &error) {
        if (writer.failed())
            writer.throwWriteFailure();
        rethrowAsUpdateError("installer", error);
    }
}

} // namespace

namespace update {

qint64 getExtendedVersionNumber(const QString &version) {
    const QStringList parts = version.split(QLatin1Char('.'));
    QList<qint64> numbers;
    for (const QString &part : parts) {
        bool ok = false;
        const qint64 number = part.toLongLong(&ok);
        // The digit test refuses signs, spaces, suffixes such as "3-beta" and empty parts; ok
        // refuses a run of digits too long for 64 bits.
        if (!isDecimalNumber(part) || !ok)
            throw UpdateError(QStringLiteral("\"%1\" is not a version number").arg(version));
        numbers.append(number);
    }
    if (numbers.size() < 3)
        throw UpdateError(QStringLiteral("\"%1\" has fewer than three parts").arg(version));
    qint64 major = 0;
    qint64 minor = 0;
    qint64 result = 0;
    // Each product and sum is checked, because a wrapped result could turn negative and make a
    // huge version look older than the running one.
    if (qMulOverflow(numbers[0], qint64(100'000), &major) ||
        qMulOverflow(numbers[1], qint64(1'000), &minor) || qAddOverflow(major, minor, &result) ||
        qAddOverflow(result, numbers[2], &result))
        throw UpdateError(QStringLiteral("\"%1\" is too large").arg(version));
    return result;
}

QString shortestDecimal(double value) {
    if (std::isnan(value))
        return QStringLiteral("NaN");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
    const double magnitude = std::fabs(value);
    // Fixed notation is kept from 1e-6 up to, but not including, 1e21, which also bounds the text
    // well within the buffer. Zero is excluded by name because it is below 1e-6 and would
    // otherwise be written with an exponent.
    const bool exponent = magnitude != 0.0 && (magnitude >= 1e21 || magnitude < 1e-6);
    char buffer[64];
    // Without a precision argument to_chars writes the fewest digits that read back as the same
    // double.
    const auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, value,
                      exponent ? std::chars_format::scientific : std::chars_format::fixed);
    if (error != std::errc())
        return QString::number(value);
    QString text = QString::fromLatin1(buffer, end - buffer);
    if (exponent) {
        // 1e-07 → 1e-7, as the shortest form writes exponents.
        const qsizetype e = text.indexOf(QLatin1Char('e'));
        // Skips the "e" and its sign. In "1e-07" the digits start at index 3; one zero is removed,
        // and the loop stops at "1e-7" because one digit must stay.
        const qsizetype digits = e + 2;
        while (text.size() > digits + 1 && text.at(digits) == QLatin1Char('0'))
            text.remove(digits, 1);
    } else if (!text.contains(QLatin1Char('.'))) {
        text += QLatin1String(".0");
    }
    return text;
}

// Calls itself for the items of lists and maps. Strings get no quotes and a QVariantMap runs in
// key order, so the text is for people and cannot be parsed back: {description: [a, 1.0], version:
// 1.2.3}.
QString textForm(const QVariant &value) {
    switch (value.typeId()) {
    case QMetaType::QString:
        return value.toString();
    case QMetaType::LongLong:
    case QMetaType::Int:
        return QString::number(value.toLongLong());
    case QMetaType::Double:
        return shortestDecimal(value.toDouble());
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::Nullptr:
    case QMetaType::UnknownType:
        return QStringLiteral("null");
    case QMetaType::QVariantList: {
        QStringList items;
        for (const QVariant &item : value.toList())
            items.append(textForm(item));
        return QLatin1Char('[') + items.join(QLatin1String(", ")) + QLatin1Char(']');
    }
    case QMetaType::QVariantMap: {
        QStringList members;
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            members.append(it.key() + QLatin1String(": ") + textForm(it.value()));
        return QLatin1Char('{') + members.join(QLatin1String(", ")) + QLatin1Char('}');
    }
    default:
        return value.toString();
    }
}

// 512 of 2048 gives "Rec: 512 , Total: 2048, 25.0%". The division is done in doubles, so a total
// of 0 gives NaN or Infinity as text instead of an integer division by zero.
QString progressLine(qint64 received, qint64 total) {
    const double percent = double(received) / double(total) * 100;
    return QStringLiteral("Rec: %1 , Total: %2, %3%")
        .arg(QString::number(received), QString::number(total), shortestDecimal(percent));
}

// "win/player.exe" gives "player.exe", and "setup.EXE" passes too. The whole text still goes into
// the address, which is why the folders before the name are checked as well.
std::optional<QString> installerFileName(const QString &fileName) {
    // Every part must be a plain name, so that neither the address nor the saved file climbs
    // out of where it belongs.
    const QStringList parts = fileName.split(QLatin1Char('/'));
    for (const QString &part : parts) {
        if (!ServiceFileName::isSafe(part))
            return std::nullopt;
    }
    // Only a program is started: Windows would hand another kind of file to whatever program
    // is registered for it.
    const QString &name = parts.last();
    const QLatin1String extension(".exe");
    // The length test refuses a bare ".exe", which has no name before the extension.
    if (name.size() <= extension.size() || !name.endsWith(extension, Qt::CaseInsensitive))
        return std::nullopt;
    return name;
}

QString makeInstallerDirectory(const QString &parent) {
    QDir base(parent);
    if (!base.mkpath(QStringLiteral(".")))
        throw UpdateError(QStringLiteral("cannot create %1").arg(parent));
    constexpr QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    // mkdir fails for a name that exists, so the directory is always one made here.
    for (int attempt = 0; attempt < 16; ++attempt) {
        // 64 random bits become 16 hexadecimal digits, padded with zeros. A clash is very
        // unlikely, so the 16 attempts mainly bound the loop when mkdir fails for another reason,
        // such as a parent that cannot be written to.
        const QString name =
            QStringLiteral("melodeck-installer-%1")
                .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
        if (base.mkdir(name, ownerOnly))
            return base.absoluteFilePath(name);
    }
    throw UpdateError(QStringLiteral("cannot create a new directory in %1").arg(parent));
}

QVariantMap parseManifest(const QByteArray &body, const QByteArray &contentType) {
    // The text is decoded by the answer's own character set first and then encoded as UTF-8 for
    // the JSON parser, which so needs to know only one encoding.
    const QVariant value = json::parse(decodeText(body, contentType).toUtf8());
    if (value.typeId() != QMetaType::QVariantMap)
        throw UpdateError(QStringLiteral("the manifest is not a JSON object"));
    return value.toMap();
}

QString decodeText(const QByteArray &body, const QByteArray &contentType) {
    // Made in place: a moved ICU decoder (Qt 6.4) stops reporting invalid bytes.
    constexpr auto flags = QStringConverter::Flag::Stateless;
    std::optional<QStringDecoder> decoder;
    if (const std::optional<QByteArray> charset = charsetOf(contentType)) {
        // With the stateless flag, a character cut off at the end of the body counts as an error
        // instead of being held back for a further call. A name Qt does not know leaves the
        // decoder invalid, and Latin-1 takes over.
        decoder.emplace(charset->constData(), flags);
        if (!decoder->isValid())
            decoder.reset();
    }
    if (!decoder)
        decoder.emplace(QStringConverter::Latin1, flags);
    // decode returns a proxy that does its work when converted to QString. The named type forces
    // that here; with auto, hasError below would be asked before any byte was read.
    const QString text = decoder->decode(body);
    if (decoder->hasError())
        throw UpdateError(QStringLiteral("the manifest is not valid %1 text")
                              .arg(QString::fromLatin1(decoder->name())));
    return text;
}

} // namespace update

UpdateSettings UpdateSettings::fromBuild() {
    UpdateSettings settings;
    settings.manifestUrl = QUrl(QStringLiteral(MELODECK_UPDATE_MANIFEST_URL));
    settings.installerBaseUrl = QStringLiteral(MELODECK_UPDATE_BASE_URL);
    // A function rather than a value, so the directory is looked up when a download starts. If it
    // is unknown, that download fails, not the creation of the updater.
    settings.documentsDirectory = [] {
        const QString path = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        if (path.isEmpty())
            throw UpdateError(QStringLiteral("the documents directory is unknown"));
        return path;
    };
    return settings;
}

// Defined here and not in the header, where the types behind the unique_ptrs are only declared;
// destroying or replacing such a pointer needs the complete type.
UpdateTools::UpdateTools() = default;
UpdateTools::UpdateTools(UpdateTools &&) noexcept = default;
UpdateTools &UpdateTools::operator=(UpdateTools &&) noexcept = default;
UpdateTools::~UpdateTools() = default;

UpdateTools UpdateTools::system() {
    UpdateTools tools;
    tools.codeSignature = createCodeSignature();
    tools.launcher = createProcessLauncher();
    tools.store = createStoreUpdate();
    return tools;
}

// --- Android -------------------------------------------------------------------------------

UpdateService::UpdateService(StoreUpdate &store)
    : m_store(store) {}

// Turns a store failure into none, so the caller has one test for both "cannot ask" and "no
// answer".
QCoro::Task<std::optional<AppUpdateInfo>> UpdateService::_checkForUpdate() {
    std::optional<AppUpdateInfo> info;
    try {
        info = co_await m_store.checkForUpdate();
    } catch (const std::exception &) {
        info.reset();
    }
    co_return info;
}

// Asks first and starts an update only when the store says one is available. A declined update and
// a store failure both end as false, so the caller shows no dialog for either.
QCoro::Task<bool> UpdateService::checkForFlexibleUpdate() {
    const std::optional<AppUpdateInfo> info = co_await _checkForUpdate();
    if (!info || info->updateAvailability != EUpdateAvailability::updateAvailable)
        co_return false;
    bool success = false;
    try {
        success = co_await m_store.startFlexibleUpdate() == EAppUpdateResult::success;
    } catch (const std::exception &) {
        success = false;
    }
    co_return success;
}

QCoro::Task<> UpdateService::completeFlexibilityUpdate() {
    try {
        co_await m_store.completeFlexibleUpdate();
    } catch (const std::exception &) {
        // The store shows its own state; there is nothing to add.
    }
}

// --- Root view's operations ----------------------------------------------------------------

Updater::Updater(UpdateSettings settings, UpdateHost host, UpdateTools tools, QObject *parent)
    : QObject(parent)
    , m_settings(std::move(settings))
    , m_host(std::move(host))
    , m_tools(std::move(tools))
    , m_updateService(*m_tools.store)
    , m_client(std::make_shared<Api>(
          ApiSettings{
              m_settings.manifestUrl, m_settings.connectTimeoutMs, m_settings.receiveTimeoutMs, {}},
          updateClock())) {
    requireSafeUrl(m_settings.manifestUrl, "the manifest address");
    const QUrl base(m_settings.installerBaseUrl);
    requireSafeUrl(base, "the installer base address");
    // The manifest's file name is appended as text. An address ending in "?dir=a/" also ends with
    // a slash, but the name would land in its query, so queries and fragments are refused
    // separately.
    if (!m_settings.installerBaseUrl.endsWith(QLatin1Char('/')) || base.hasQuery() ||
        base.hasFragment())
        throw std::invalid_argument("the installer base address must end with / : " +
                                    m_settings.installerBaseUrl.toStdString());
    if (!m_tools.codeSignature || !m_tools.launcher || !m_tools.store)
        throw std::invalid_argument("the update check needs a verifier, a launcher and a store");
}

Updater::~Updater() = default;

void Updater::setDialogPresenter(DialogPresenter presenter) {
    m_presenter = std::move(presenter);
}

UpdateDialog *Updater::updateDialog() const {
    return m_updateDialog.data();
}

CustomAlertDialog *Updater::alertDialog() const {
    return m_alertDialog.data();
}

QStringList Updater::installerArguments() {
    return {QStringLiteral("-t"), QStringLiteral("-l"), QStringLiteral("1000")};
}

qint64 Updater::getExtendedVersionNumber(const QString &version) {
    return update::getExtendedVersionNumber(version);
}

QCoro::Task<> Updater::_startUpdateService() {
    if (m_started)
        co_return;
    // Set before the first wait, so a second call made while the store is still answering returns
    // at once.
    m_started = true;
    switch (m_settings.platform) {
    case EUpdatePlatform::android: {
        const QPointer<Updater> self(this);
        const bool ready = co_await m_updateService.checkForFlexibleUpdate();
        // The updater may have been destroyed during the wait; showAlertDialog would then run on a
        // dead object.
        if (!self)
            throw UpdateError(QStringLiteral("the root view is gone"));
        if (ready)
            showAlertDialog();
        break;
    }
    case EUpdatePlatform::windows:
        startDetached(_checkForUpdates(), "update check");
        break;
    case EUpdatePlatform::ios:
    case EUpdatePlatform::macos:
    case EUpdatePlatform::linux:
    case EUpdatePlatform::other:
        break;
    }
}

QCoro::Task<> Updater::_checkForUpdates() {
    const QPointer<Updater> self(this);
    const QVariantMap manifest = co_await loadJson();
    if (!self)
        co_return;
    logLine(QStringLiteral("Response: ") + update::textForm(manifest));
    // Read after the wait, when the version is more likely to be known. While it is still
    // "Unknown", the comparison below throws UpdateError and no dialog opens.
    const QString running = m_host.runningVersion();
    logLine(QStringLiteral("Cuurent version: ") + running);
    const QString version = requireString(manifest, QStringLiteral("version"));
    // Numbers are compared, not texts: 1.10.0 is 110,000 and beats 1.9.9 at 109,009, although it
    // sorts first as text. An equal version offers nothing.
    if (getExtendedVersionNumber(running) < getExtendedVersionNumber(version))
        showUpdateDialog(manifest);
}

QCoro::Task<QVariantMap> Updater::loadJson() {
    // The client stays alive until the request ends, also when the updater goes first.
    const std::shared_ptr<Api> client = m_client;
    Api::BodyHandling body;
    // The body is wanted as bytes, because parseManifest picks the character set from the
    // Content-Type header.
    body.mode = Api::BodyMode::Raw;
    body.limit = BodyLimit::Manifest;
    ApiResponse response;
    std::exception_ptr failure;
    try {
        response =
            co_await client->fetch(m_settings.manifestUrl, body, Api::Redirects::NoDowngrade);
    } catch (const std::exception &) {
        failure = std::current_exception();
    }
    if (failure)
        rethrowManifestFailure(failure);
    co_return update::parseManifest(response.body.toByteArray(),
                                    response.header("Content-Type").value_or(QByteArray()));
}

void Updater::showUpdateDialog(const QVariantMap &manifest) {
    const QString version = requireString(manifest, QStringLiteral("version"));
    const QVariant description = manifest.value(QStringLiteral("description"));
    if (description.typeId() != QMetaType::QVariantList)
        throw UpdateError(QStringLiteral("the manifest's \"description\" is not a list"));
    QStringList rows;
    for (const QVariant &item : description.toList())
        rows.append(update::textForm(item));
    // Worked out again because this method can be called without _checkForUpdates, with a manifest
    // that is not newer.
    const bool newer =
        getExtendedVersionNumber(version) > getExtendedVersionNumber(m_host.runningVersion());

    auto dialog = std::make_unique<UpdateDialog>(version, rows, newer, this);
    // The manifest is captured by value: the click comes long after this call, when the caller's
    // map may be gone.
    connect(dialog.get(), &UpdateDialog::updateRequested, this, [this, manifest] {
        startDetached(downloadFromManifest(manifest), "installer download");
    });
    // The presenter may throw. The unique_ptr then deletes the new dialog, and the previous one
    // stays as it was. Only after success is the old one deleted and the new one left to its
    // parent, this updater. The QPointer is null if the old dialog is already gone, and deleting
    // null does nothing.
    present(dialog.get(), DialogView::update);
    delete m_updateDialog.data();
    m_updateDialog = dialog.release();
}

// Takes the manifest by value, since a coroutine can outlive its caller's arguments. Platforms
// without a key in the manifest return without downloading.
QCoro::Task<> Updater::downloadFromManifest(QVariantMap manifest) {
    QString key;
    if (m_settings.platform == EUpdatePlatform::macos)
        key = QStringLiteral("macos_file_name");
    else if (m_settings.platform == EUpdatePlatform::windows)
        key = QStringLiteral("windows_file_name");
    else
        co_return;
    co_await downloadNewVersion(requireString(manifest, key));
}

QUrl Updater::installerUrl(const QString &fileName) const {
    // Joined as text, because resolving a name as a relative address could replace part of the
    // base path.
    const QUrl url(m_settings.installerBaseUrl + fileName);
    if (!url.isValid())
        throw UpdateError(QStringLiteral("not a valid installer address: %1").arg(fileName));
    return url;
}

// A refused name ends with a warning and no exception, before anything is created on disk or shown
// as progress.
QCoro::Task<> Updater::downloadNewVersion(QString fileName) {
    logLine(fileName);
    const std::optional<QString> name = update::installerFileName(fileName);
    if (!name) {
        logWarning(
            QStringLiteral("Not downloading \"%1\": not a safe installer name").arg(fileName));
        co_return;
    }
    const QPointer<Updater> self(this);
    // Built before the directory, so an invalid address leaves no empty directory behind.
    const QUrl url = installerUrl(fileName);
    const QString directory = update::makeInstallerDirectory(m_settings.documentsDirectory());
    const QString path = directory + QLatin1Char('/') + *name;
    // Clears the counts of an earlier download before the path changes, so whoever reacts to the
    // new path does not read old numbers.
    setProgress(0, -1);
    setInstallerPath(path);
    std::exception_ptr failure;
    // Catches everything, whatever its type, so the new directory is removed on each failure
    // before the exception goes on to the caller.
    try {
        co_await download(url, path);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        QDir(directory).removeRecursively();
        std::rethrow_exception(failure);
    }
    // The download can finish after the updater is gone; the installer is then not started.
    if (!self)
        co_return;
    logLine(QStringLiteral("File Downloaded Path: ") + path);
    if (m_settings.platform == EUpdatePlatform::windows) {
        co_await openExeFile(path);
    }
}

QCoro::Task<> Updater::download(QUrl url, QString path) {
    const std::shared_ptr<Api> client = m_client;
    // Shared between this coroutine and the sink held by the request, so the writer lives until
    // both have let go of it.
    auto writer = std::make_shared<InstallerWriter>(path);
    Api::BodyHandling body;
    body.mode = Api::BodyMode::Raw;
    body.limit = BodyLimit::Installer;
    body.minimumBytesPerSecond = InstallerMinimumBytesPerSecond;
    body.sink = [writer](QByteArrayView chunk) {
        return writer->take(chunk);
    };
    const QPointer<Updater> self(this);
    // Holds a QPointer, not this, because pieces may still arrive after the updater is destroyed;
    // they are then logged but change no properties.
    body.progress = [self](qint64 received, qint64 total) {
        logLine(update::progressLine(received, total));
        if (self)
            self->setProgress(received, total);
    };
    std::exception_ptr failure;
    try {
        co_await client->fetch(std::move(url), std::move(body), Api::Redirects::NoDowngrade);
    } catch (const std::exception &) {
        failure = std::current_exception();
    }
    if (failure)
        rethrowInstallerFailure(failure, *writer);
    // Reached only when the request ended without an error. The file gets its final name here, so
    // openExeFile never sees a partial one.
    writer->commit();
}

// The signature is checked on the saved file, under its final name, just before the start. A
// failed check ends with a warning, while an exception from the check goes to the caller.
QCoro::Task<> Updater::openExeFile(QString path) {
    const QPointer<Updater> self(this);
    const bool verified = co_await m_tools.codeSignature->verify(path);
    if (!self)
        co_return;
    if (!verified) {
        logWarning(QStringLiteral("Not starting %1: its code signature does not verify").arg(path));
        co_return;
    }
    // Started in its own directory, so that the libraries it loads from its working directory
    // can only be its own.
    m_tools.launcher->startDetached(path, installerArguments(), QFileInfo(path).absolutePath());
}

void Updater::showAlertDialog() {
    // The same ownership order as in showUpdateDialog: a presenter that throws costs only the new
    // dialog.
    auto dialog = std::make_unique<CustomAlertDialog>(this);
    connect(dialog.get(), &CustomAlertDialog::updateRequested, this, [this] {
        startDetached(m_updateService.completeFlexibilityUpdate(), "completing the store update");
    });
    present(dialog.get(), DialogView::storeUpdateReady);
    delete m_alertDialog.data();
    m_alertDialog = dialog.release();
}

void Updater::present(QObject *dialog, DialogView view) {
    // Thrown before the caller has given up its unique_ptr, so the dialog nobody could show is
    // deleted.
    if (!m_presenter)
        throw UpdateError(QStringLiteral("nothing presents the update dialogs"));
    m_presenter(dialog, view);
}

void Updater::setInstallerPath(const QString &path) {
    if (path == m_installerPath)
        return;
    m_installerPath = path;
    Q_EMIT installerPathChanged();
}

void Updater::setProgress(qint64 received, qint64 total) {
    if (received == m_bytesReceived && total == m_bytesTotal)
        return;
    // Both values are stored before the one signal they share, so a listener never sees the new
    // count with the old total.
    m_bytesReceived = received;
    m_bytesTotal = total;
    Q_EMIT downloadProgressChanged();
}
