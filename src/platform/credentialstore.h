#pragma once

#include <QCoroTask>
#include <QHash>
#include <QString>

#include <optional>
#include <stdexcept>

/// The protected store could not be read or written.
class CredentialStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The operating system's protected store for secrets (keychain, credential manager).
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    /// The entry's value; none when there is no such entry. Throws CredentialStoreError when the
    /// store cannot be read at all.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    /// Throws CredentialStoreError when the store does not accept the value.
    virtual QCoro::Task<> write(QString key, QString value) = 0;
    /// Removing an entry that does not exist succeeds. Throws CredentialStoreError otherwise.
    virtual QCoro::Task<> remove(QString key) = 0;
};

/// QtKeychain: Secret Service on Linux, Credential Manager on Windows, Keychain on macOS.
class KeychainCredentialStore final : public CredentialStore {
public:
    explicit KeychainCredentialStore(QString service = QStringLiteral("Melodeck"));
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

private:
    QString m_service;
};

/// In-memory store for tests; each operation can be made to fail.
class FakeCredentialStore final : public CredentialStore {
public:
    QHash<QString, QString> entries;
    bool failReads = false;
    bool failWrites = false;
    bool failRemoves = false;

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;
};
