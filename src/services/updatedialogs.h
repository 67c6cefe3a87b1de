#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

/// Content and choices of the dialog that offers a new version (Windows, macOS). The view
/// (UpdateDialog.qml) only shows what this model says and reports the operator's actions.
class UpdateDialog : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(UpdateDialogModel)
    QML_UNCREATABLE("Made by the update check")
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString whatsNew READ whatsNew CONSTANT)
    /// The release notes, one row each, in order.
    Q_PROPERTY(QStringList rows READ rows CONSTANT)
    Q_PROPERTY(bool showUpdateButton READ showUpdateButton CONSTANT)
    Q_PROPERTY(QString updateButtonText READ updateButtonText CONSTANT)
    Q_PROPERTY(bool isOpen READ isOpen NOTIFY isOpenChanged)

public:
    UpdateDialog(const QString &version, QStringList rows, bool showUpdateButton,
                 QObject *parent = nullptr);
    /// Deletes its views (its children) while it can still answer their bindings.
    ~UpdateDialog() override;

    QString version() const { return m_version; }
    QString title() const;
    QString whatsNew() const;
    QStringList rows() const { return m_rows; }
    bool showUpdateButton() const { return m_showUpdateButton; }
    static QString updateButtonText();
    bool isOpen() const { return m_open; }

    /// The update button: closes the dialog, then asks for the download (once per dialog).
    Q_INVOKABLE void update();
    /// A tap outside the dialog: closes it without further effect.
    Q_INVOKABLE void close();

Q_SIGNALS:
    void isOpenChanged();
    /// The dialog has closed, by either way.
    void closed();
    void updateRequested();

private:
    QString m_version;
    QStringList m_rows;
    bool m_showUpdateButton;
    bool m_open = true;
};

/// The dialog shown once the store has downloaded an update (Android): install it now, or
/// cancel. The view is CustomAlertDialog.qml.
class CustomAlertDialog : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(UpdateReadyDialogModel)
    QML_UNCREATABLE("Made by the update check")
    Q_PROPERTY(QString updateText READ updateText CONSTANT)
    Q_PROPERTY(QString cancelText READ cancelText CONSTANT)
    Q_PROPERTY(bool isOpen READ isOpen NOTIFY isOpenChanged)

public:
    explicit CustomAlertDialog(QObject *parent = nullptr);
    ~CustomAlertDialog() override;

    static QString updateText();
    static QString cancelText();
    bool isOpen() const { return m_open; }

    /// "Обновить приложение": asks the store to install the update; the dialog stays open.
    Q_INVOKABLE void update();
    /// "Отмена": closes the dialog.
    Q_INVOKABLE void cancel();

Q_SIGNALS:
    void isOpenChanged();
    void closed();
    void updateRequested();

private:
    bool m_open = true;
};
