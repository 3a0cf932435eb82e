#include "interface/RemoteControllerDialogs.h"

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QToolButton>
#include <QVBoxLayout>

#include <mutex>
#include <sys/stat.h>

namespace tess::ui
{

namespace
{

std::mutex g_promptLock;
RemoteControllerPrompts g_prompts;

QPushButton* Button(const QString& text, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setAccessibleName(text);
    button->setMinimumHeight(40);
    button->setAutoDefault(false);
    return button;
}

// An edit field with a browse button; `pick` runs the picker and returns the chosen text.
QLineEdit* BrowseField(QWidget* parent, QGridLayout* grid, int row, const QString& label,
                       const std::function<QString(QWidget*, const QString&)>& pick)
{
    auto* caption = new QLabel(label, parent);
    auto* edit = new QLineEdit(parent);
    edit->setAccessibleName(label);
    auto* browse = new QToolButton(parent);
    browse->setText(QStringLiteral("..."));
    browse->setAccessibleName(label + QStringLiteral(" Browse"));
    QObject::connect(browse, &QToolButton::clicked, parent, [parent, edit, pick] {
        const QString chosen = pick(parent, edit->text());
        if (!chosen.isEmpty())
            edit->setText(QDir::toNativeSeparators(chosen));
    });
    grid->addWidget(caption, row, 0);
    grid->addWidget(edit, row, 1);
    grid->addWidget(browse, row, 2);
    return edit;
}

QLineEdit* PlainField(QWidget* parent, QGridLayout* grid, int row, const QString& label)
{
    auto* caption = new QLabel(label, parent);
    auto* edit = new QLineEdit(parent);
    edit->setAccessibleName(label);
    grid->addWidget(caption, row, 0);
    grid->addWidget(edit, row, 1, 1, 2);
    return edit;
}

// Confirm and Cancel under the fields.
void Buttons(QDialog* dialog, QVBoxLayout* column, const QString& confirm, const std::function<void()>& onConfirm)
{
    auto* row = new QHBoxLayout;
    QPushButton* ok = Button(confirm, dialog);
    QPushButton* cancel = Button(QStringLiteral("Cancel"), dialog);
    row->addWidget(ok);
    row->addStretch(1);
    row->addWidget(cancel);
    column->addLayout(row);
    QObject::connect(ok, &QPushButton::clicked, dialog, onConfirm);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
}

} // namespace

void SetRemoteControllerPrompts(RemoteControllerPrompts prompts)
{
    std::lock_guard guard(g_promptLock);
    g_prompts = std::move(prompts);
}

void InformOperator(QWidget* parent, const QString& text)
{
    std::function<void(QWidget*, const QString&)> inform;
    {
        std::lock_guard guard(g_promptLock);
        inform = g_prompts.Inform;
    }
    if (inform)
        inform(parent, text);
    else
        QMessageBox::information(parent, QStringLiteral("Remote Controler"), text);
}

bool AskOperator(QWidget* parent, const QString& question)
{
    std::function<bool(QWidget*, const QString&)> ask;
    {
        std::lock_guard guard(g_promptLock);
        ask = g_prompts.Ask;
    }
    if (ask)
        return ask(parent, question);
    return QMessageBox::question(parent, QStringLiteral("Remote Controler"), question,
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

bool IsSendableLocalFile(const QString& path)
{
    if (path.isEmpty() || path.contains(QLatin1Char('*')) || path.contains(QLatin1Char('?')))
        return false;
    struct stat st{};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

CRCSendTextDialog::CRCSendTextDialog(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Send Text"));
    auto* column = new QVBoxLayout(this);
    m_text = new QPlainTextEdit(this);
    m_text->setAccessibleName(QStringLiteral("Text"));
    m_text->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_text->setTabChangesFocus(false);
    m_text->setMinimumSize(460, 200);
    column->addWidget(m_text);
    // Enter makes a new line in the text: only "Send" confirms.
    Buttons(this, column, QStringLiteral("Send"), [this] { accept(); });
}

QString CRCSendTextDialog::Text() const { return m_text->toPlainText(); }

CRCSendFileDialog::CRCSendFileDialog(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Send File"));
    auto* column = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    m_local = BrowseField(this, grid, 0, QStringLiteral("Local File"), [](QWidget* owner, const QString& current) {
        return QFileDialog::getOpenFileName(owner, QStringLiteral("Local File"), current);
    });
    m_remote = PlainField(this, grid, 1, QStringLiteral("Remote File"));
    m_local->setMinimumWidth(360);
    column->addLayout(grid);
    Buttons(this, column, QStringLiteral("Send File"), [this] { OnSendFile(); });
}

QString CRCSendFileDialog::LocalFile() const { return m_local->text(); }
QString CRCSendFileDialog::RemoteFile() const { return m_remote->text(); }

void CRCSendFileDialog::OnSendFile()
{
    if (LocalFile().isEmpty())
        return InformOperator(this, QStringLiteral("You must specify a local file!"));
    // Only a regular file goes: no wildcard, folder or device.
    if (!IsSendableLocalFile(LocalFile()))
        return InformOperator(this, QStringLiteral("The specifyed local file does not exist!"));
    if (RemoteFile().isEmpty())
        return InformOperator(this, QStringLiteral("You must specify a remote file!"));
    accept();
}

CRCGetFileDialog::CRCGetFileDialog(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Get File"));
    auto* column = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    m_remote = PlainField(this, grid, 0, QStringLiteral("Remote File"));
    m_local = BrowseField(this, grid, 1, QStringLiteral("Local File"), [](QWidget* owner, const QString& current) {
        // The dialog asks about replacing itself.
        return QFileDialog::getSaveFileName(owner, QStringLiteral("Local File"), current, QString(), nullptr,
                                            QFileDialog::DontConfirmOverwrite);
    });
    m_local->setMinimumWidth(360);
    column->addLayout(grid);
    Buttons(this, column, QStringLiteral("Get File"), [this] { OnGetFile(); });
}

QString CRCGetFileDialog::LocalFile() const { return m_local->text(); }
QString CRCGetFileDialog::RemoteFile() const { return m_remote->text(); }

void CRCGetFileDialog::OnGetFile()
{
    if (RemoteFile().isEmpty())
        return InformOperator(this, QStringLiteral("You must specify a remote file!"));
    if (LocalFile().isEmpty())
        return InformOperator(this, QStringLiteral("You must specify a local file!"));
    m_overwrite = false;
    if (QFileInfo::exists(LocalFile())) {
        if (!AskOperator(this, QStringLiteral("The specifyed local file already exists!\r\nDo you want to overwrite "
                                              "the exiting file?")))
            return;
        m_overwrite = true;
    }
    accept();
}

CRCCaptureDialog::CRCCaptureDialog(QWidget* parent, const QString& folder) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Capture"));
    auto* column = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    m_folder = BrowseField(this, grid, 0, QStringLiteral("Folder"), [](QWidget* owner, const QString& current) {
        return QFileDialog::getExistingDirectory(owner, QStringLiteral("Folder"), current);
    });
    m_folder->setText(folder);
    m_folder->setMinimumWidth(360);
    auto* caption = new QLabel(QStringLiteral("Quality"), this);
    m_quality = new QComboBox(this);
    m_quality->setAccessibleName(QStringLiteral("Quality"));
    m_quality->setEditable(true);
    for (int q = 10; q <= 100; q += 10)
        m_quality->addItem(QString::number(q));
    m_quality->lineEdit()->setMaxLength(3);
    m_quality->setCurrentText(QStringLiteral("80"));
    grid->addWidget(caption, 1, 0);
    grid->addWidget(m_quality, 1, 1, Qt::AlignLeft);
    column->addLayout(grid);
    Buttons(this, column, QStringLiteral("Start Capture"), [this] { OnStartCapture(); });
}

QString CRCCaptureDialog::Folder() const { return m_folder->text(); }

int CRCCaptureDialog::Quality() const
{
    // The value of the leading digits, 0 when there are none.
    const QString text = m_quality->currentText();
    int value = 0;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            break;
        value = value * 10 + (c.unicode() - u'0');
    }
    return value;
}

void CRCCaptureDialog::OnStartCapture()
{
    if (Folder().isEmpty())
        return InformOperator(this, QStringLiteral("You must specify a capture folder!"));
    const int quality = Quality();
    if (quality < 1 || quality > 100)
        return InformOperator(this, QStringLiteral("The quality must be a value between 1 and 100!"));
    QDir().mkdir(Folder()); // one level; a failure shows at the first save
    accept();
}

} // namespace tess::ui
