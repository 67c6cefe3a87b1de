/*
 * Turns QtKeychain's signal-based jobs into coroutines: each operation builds a job in its own
 * coroutine frame, sets the key, awaits runJob() and only then looks at the job's error. A missing
 * entry is an ordinary outcome for read and remove; other errors become CredentialStoreError. The
 * fake store follows the same contract over a hash, with one flag per operation that makes it
 * throw.
 */
#include "platform/credentialstore.h"

#include <QCoroSignal>
#include <qt6keychain/keychain.h>

#include <memory>

namespace {

template <typename Job> QCoro::Task<> runJob(Job &job) {
    // The job is a local of the calling coroutine; if it also deleted itself when finished, it
    // would be destroyed twice and error() would read a dead object.
    job.setAutoDelete(false);
    job.start();
    co_await qCoro(&job, &QKeychain::Job::finished);
}

} // namespace

KeychainCredentialStore::KeychainCredentialStore(QString service)
    : m_service(std::move(service)) {}

QCoro::Task<std::optional<QString>> KeychainCredentialStore::read(QString key) {
    QKeychain::ReadPasswordJob job(m_service);
    job.setKey(key);
    co_await runJob(job);
    // Tested before the general error check, so that a missing entry gives nullopt instead of an
    // exception.
    if (job.error() == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (job.error() != QKeychain::NoError)
        throw CredentialStoreError("credential store read failed: " +
                                   job.errorString().toStdString());
    co_return job.textData();
}

QCoro::Task<> KeychainCredentialStore::write(QString key, QString value) {
    QKeychain::WritePasswordJob job(m_service);
    job.setKey(key);
    job.setTextData(value);
    co_await runJob(job);
    if (job.error() != QKeychain::NoError)
        throw CredentialStoreError("credential store write failed: " +
                                   job.errorString().toStdString());
}

QCoro::Task<> KeychainCredentialStore::remove(QString key) {
    QKeychain::DeletePasswordJob job(m_service);
    job.setKey(key);
    co_await runJob(job);
    if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound)
        throw CredentialStoreError("credential store remove failed: " +
                                   job.errorString().toStdString());
}

QCoro::Task<std::optional<QString>> FakeCredentialStore::read(QString key) {
    if (failReads)
        throw CredentialStoreError("credential store unavailable");
    // An entry holding an empty string is still found, so it stays distinct from nullopt.
    const auto it = entries.constFind(key);
    co_return it == entries.cend() ? std::nullopt : std::optional<QString>(*it);
}

QCoro::Task<> FakeCredentialStore::write(QString key, QString value) {
    if (failWrites)
        throw CredentialStoreError("credential store refused the entry");
    entries.insert(key, value);
    co_return;
}

QCoro::Task<> FakeCredentialStore::remove(QString key) {
    if (failRemoves)
        throw CredentialStoreError("credential store refused the removal");
    entries.remove(key);
    co_return;
}
