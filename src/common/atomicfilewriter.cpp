/*
 * Collects bytes in a temporary file and moves it over the target only once they are synced to the
 * disk. open() starts a clean attempt, write() appends to it and commit() ends it. A failing step
 * goes through fail(), which keeps the reason and drops the temporary file, so later steps are
 * refused until open() is called again.
 */
#include "common/atomicfilewriter.h"

#include <QFileInfo>
#include <QTemporaryFile>

#include <filesystem>
#include <system_error>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

// Works on the file descriptor, so Qt's own buffer must be flushed first or its bytes would be
// missed.
bool syncToDisk(QFile &file) {
#ifdef Q_OS_WIN
    return _commit(file.handle()) == 0;
#else
    return ::fsync(file.handle()) == 0;
#endif
}

} // namespace

AtomicFileWriter::AtomicFileWriter(QString targetPath, QString temporaryDirectory)
    : m_target(std::move(targetPath))
    , m_temporaryDirectory(std::move(temporaryDirectory)) {}

AtomicFileWriter::~AtomicFileWriter() {
    cancel();
}

bool AtomicFileWriter::open() {
    const QFileInfo target(m_target);
    const QString directory =
        m_temporaryDirectory.isEmpty() ? target.absolutePath() : m_temporaryDirectory;
    // For a target named a.mp3 the template is a.mp3.XXXXXX, where Qt replaces the X's to get an
    // unused name.
    m_file = std::make_unique<QTemporaryFile>(directory + QLatin1Char('/') + target.fileName() +
                                              QStringLiteral(".XXXXXX"));
    m_size = 0;
    m_failed = false;
    m_error.clear();
    if (!m_file->open())
        return fail(m_file->errorString());
    return true;
}

bool AtomicFileWriter::write(QByteArrayView chunk) {
    if (m_failed)
        return false;
    if (!m_file || !m_file->isOpen())
        return fail(QStringLiteral("the file is not open"));
    // A short write counts as a failure; an empty chunk writes 0 of 0 bytes and succeeds.
    if (m_file->write(chunk.data(), chunk.size()) != chunk.size())
        return fail(m_file->errorString());
    m_size += chunk.size();
    return true;
}

bool AtomicFileWriter::commit() {
    if (m_failed)
        return false;
    if (!m_file || !m_file->isOpen())
        return fail(QStringLiteral("the file is not open"));
    if (!m_file->flush() || !syncToDisk(*m_file))
        return fail(m_file->errorString());
    // The name is asked before closing: an unnamed temporary file gets its name here.
    const QString temporaryPath = m_file->fileName();
    // Windows may refuse to rename a file that is still open.
    m_file->close();
    std::error_code error;
    // Unlike QFile::rename(), this replaces an existing target.
    std::filesystem::rename(std::filesystem::path(temporaryPath.toStdU16String()),
                            std::filesystem::path(m_target.toStdU16String()), error);
    if (error)
        return fail(QString::fromStdString(error.message()));
    // Turned off only now, so that a failed rename still gets the temporary file removed.
    m_file->setAutoRemove(false);
    m_file.reset();
    return true;
}

void AtomicFileWriter::cancel() {
    // QTemporaryFile removes its file when it goes.
    m_file.reset();
}

bool AtomicFileWriter::fail(const QString &reason) {
    m_failed = true;
    m_error = reason;
    cancel();
    return false;
}

QString AtomicFileWriter::writeWhole(QByteArrayView bytes, const QString &targetPath,
                                     const QString &temporaryDirectory) {
    AtomicFileWriter writer(targetPath, temporaryDirectory);
    if (writer.open() && writer.write(bytes) && writer.commit())
        return {};
    return writer.errorString();
}
