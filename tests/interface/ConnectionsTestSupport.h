// Helpers of the connections editor's tests: answering modal dialogs and message boxes through
// their widgets, and the bytes of Connections.ini built independently of the editor.
#pragma once

#include "WidgetFinder.h"

#include <QAbstractButton>
#include <QApplication>
#include <QByteArray>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

namespace tess::test
{

// Runs `action` once on the next active modal window of type T (polled every 5 ms).
template <typename T>
void WhenModal(std::function<void(T*)> action)
{
    auto* timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, action] {
        T* window = qobject_cast<T*>(QApplication::activeModalWidget());
        if (window == nullptr || !window->isVisible())
            return;
        timer->stop();
        timer->deleteLater();
        action(window);
    });
    timer->start();
}

// Answers the next message box with `button`, keeping its text.
inline void AnswerBox(QMessageBox::StandardButton button, QStringList* texts = nullptr)
{
    WhenModal<QMessageBox>([button, texts](QMessageBox* box) {
        if (texts != nullptr)
            texts->append(box->text());
        box->button(button)->click();
    });
}

inline QByteArray Utf16Le(const QString& text)
{
    QByteArray bytes;
    for (QChar c : text) {
        bytes.append(static_cast<char>(c.unicode() & 0xFF));
        bytes.append(static_cast<char>(c.unicode() >> 8));
    }
    return bytes;
}

// The stored form of a password: per character the sum with the key's character, 5 digits.
inline QString ScrambledForm(const QString& plain, const QString& key)
{
    QString out;
    for (int i = 0; i < plain.size(); ++i)
        out += QStringLiteral("%1").arg((plain[i].unicode() + key[i % key.size()].unicode()) & 0xFFFF, 5, 10,
                                        QLatin1Char('0'));
    return out;
}

// One section: header and the 31 keys in their order with the given values.
inline QString SectionText(int number, const QStringList& values)
{
    static const char* const keys[] = {
        "Description", "Active", "Type", "Port", "TimeoutType", "Timeout", "Tries", "Timewait", "TCP_NoDelay",
        "Encrypted", "CompressionLevel", "ServerCertificateFile", "ServerCertificatePassword",
        "RequireClientCertificate", "ClientCertificateCAListFile", "MinimumTLSVersion", "BaudRate", "Parity",
        "DataBits", "StopBits", "Password", "Application1", "Timeout_Application1", "Parallel_Application1",
        "Ignore_Exit_Code_Application1", "Application2", "Timeout_Application2", "Parallel_Application2",
        "Ignore_Exit_Code_Application2", "Permissions", "Permissions_Details"};
    QString text = QStringLiteral("[Connection_%1]\r\n").arg(number);
    for (int i = 0; i < 31; ++i)
        text += QString::fromLatin1(keys[i]) + QLatin1Char('=') + values.value(i) + QStringLiteral("\r\n");
    return text;
}

// The values of a connection made with New and given only a description, a port and a
// password (and the lists given).
inline QStringList NewValues(const QString& description, int port, const QString& scrambled,
                             const QString& permissions = {}, const QString& details = {})
{
    return {description, "1", "3", QString::number(port), "1", "10", "3", "0", "0", "0", "4", "", "", "0", "", "1.2",
            "9", "0", "2", "1", scrambled, "", "", "", "", "", "", "", "", permissions, details};
}

} // namespace tess::test
