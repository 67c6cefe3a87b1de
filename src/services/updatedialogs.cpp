#include "services/updatedialogs.h"

namespace {

// A view shown for a model is its child. It goes first: once the model's own destruction has
// begun, QML would see the model as null and its bindings would fail.
void deleteViews(QObject &model) {
    const QList<QObject *> views = model.findChildren<QObject *>(Qt::FindDirectChildrenOnly);
    qDeleteAll(views);
}

} // namespace

UpdateDialog::UpdateDialog(const QString &version, QStringList rows, bool showUpdateButton,
                           QObject *parent)
    : QObject(parent)
    , m_version(version)
    , m_rows(std::move(rows))
    , m_showUpdateButton(showUpdateButton) {}

UpdateDialog::~UpdateDialog() {
    deleteViews(*this);
}

QString UpdateDialog::title() const {
    return tr("Доступна новая версия %1").arg(m_version);
}

QString UpdateDialog::whatsNew() const {
    return tr("Что нового: %1").arg(m_version);
}

QString UpdateDialog::updateButtonText() {
    return tr("Обновить:)");
}

void UpdateDialog::update() {
    // Once closed the dialog offers nothing more, so one dialog gives at most one download.
    if (!m_open || !m_showUpdateButton)
        return;
    close();
    Q_EMIT updateRequested();
}

void UpdateDialog::close() {
    if (!m_open)
        return;
    m_open = false;
    Q_EMIT isOpenChanged();
    Q_EMIT closed();
}

CustomAlertDialog::CustomAlertDialog(QObject *parent)
    : QObject(parent) {}

CustomAlertDialog::~CustomAlertDialog() {
    deleteViews(*this);
}

QString CustomAlertDialog::updateText() {
    return tr("Обновить приложение");
}

QString CustomAlertDialog::cancelText() {
    return tr("Отмена");
}

void CustomAlertDialog::update() {
    if (m_open)
        Q_EMIT updateRequested();
}

void CustomAlertDialog::cancel() {
    if (!m_open)
        return;
    m_open = false;
    Q_EMIT isOpenChanged();
    Q_EMIT closed();
}
