// The four small dialogs of the remote-controller window: a text to type on the terminal, a
// file to send, a file to fetch, and the folder and quality of captured screens. Each checks
// its input on confirmation, says what is missing and stays open; the window opens them
// window-modal and acts on Accepted only.
#pragma once

#include <QDialog>
#include <QString>

#include <functional>

class QComboBox;
class QLineEdit;
class QPlainTextEdit;

namespace tess::ui
{

// How the remote-controller windows and dialogs tell and ask the operator (message boxes by
// default; a test replaces them).
struct RemoteControllerPrompts
{
    std::function<void(QWidget* parent, const QString& text)> Inform;
    std::function<bool(QWidget* parent, const QString& question)> Ask; // true for Yes
};
void SetRemoteControllerPrompts(RemoteControllerPrompts prompts);
void InformOperator(QWidget* parent, const QString& text);
bool AskOperator(QWidget* parent, const QString& question);

// A local file the operator may hand to the terminal: a regular file (links followed), named
// without wildcards.
bool IsSendableLocalFile(const QString& path);

class CRCSendTextDialog : public QDialog
{
    Q_OBJECT
  public:
    explicit CRCSendTextDialog(QWidget* parent);
    QString Text() const;

  private:
    QPlainTextEdit* m_text;
};

class CRCSendFileDialog : public QDialog
{
    Q_OBJECT
  public:
    explicit CRCSendFileDialog(QWidget* parent);
    QString LocalFile() const;
    QString RemoteFile() const;

  private:
    void OnSendFile();
    QLineEdit* m_local;
    QLineEdit* m_remote;
};

class CRCGetFileDialog : public QDialog
{
    Q_OBJECT
  public:
    explicit CRCGetFileDialog(QWidget* parent);
    QString LocalFile() const;
    QString RemoteFile() const;
    // The operator agreed to replace an existing local file.
    bool OverwriteConfirmed() const { return m_overwrite; }

  private:
    void OnGetFile();
    QLineEdit* m_local;
    QLineEdit* m_remote;
    bool m_overwrite = false;
};

class CRCCaptureDialog : public QDialog
{
    Q_OBJECT
  public:
    CRCCaptureDialog(QWidget* parent, const QString& folder);
    QString Folder() const;
    int Quality() const;

  private:
    void OnStartCapture();
    QLineEdit* m_folder;
    QComboBox* m_quality;
};

} // namespace tess::ui
