#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <memory>

class QTemporaryFile;

/// Writes a file so that it appears whole or not at all: the bytes go to a temporary file,
/// which is flushed, synced to the disk and only then renamed onto the target. A writer that is
/// destroyed without a successful commit removes its temporary file; the target is untouched.
///
/// Use open(), write() for each chunk as it arrives, then commit(); or writeWhole() for bytes
/// that are all at hand. Every step returns false on failure, and errorString() says why.
class AtomicFileWriter {
public:
    /// `temporaryDirectory` holds the temporary file until the rename; empty means the target's
    /// own directory. It must be on the same file system as the target.
    explicit AtomicFileWriter(QString targetPath, QString temporaryDirectory = {});
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter &) = delete;
    AtomicFileWriter &operator=(const AtomicFileWriter &) = delete;

    /// Creates the temporary file.
    bool open();
    /// Appends a chunk; after a failure every later write and the commit fail too.
    bool write(QByteArrayView chunk);
    /// Flushes and syncs the bytes, then renames the temporary file onto the target.
    bool commit();
    /// Drops the temporary file; the target stays as it was.
    void cancel();

    QString targetPath() const { return m_target; }
    /// Bytes written so far.
    qint64 size() const { return m_size; }
    QString errorString() const { return m_error; }

    /// One-shot form: writes `bytes` to `targetPath`. Empty on success, else the reason.
    static QString writeWhole(QByteArrayView bytes, const QString &targetPath,
                              const QString &temporaryDirectory = {});

private:
    bool fail(const QString &reason);

    QString m_target;
    QString m_temporaryDirectory;
    std::unique_ptr<QTemporaryFile> m_file;
    qint64 m_size = 0;
    QString m_error;
    bool m_failed = false;
};
