// Finding controls by their accessible names and sending them mouse events with exact screen
// positions.
#pragma once

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>

namespace tess::test
{

inline QWidget* FindByName(QWidget* root, const QString& accessibleName)
{
    if (root == nullptr)
    {
        return nullptr;
    }
    for (QWidget* child : root->findChildren<QWidget*>())
    {
        if (child->accessibleName() == accessibleName)
        {
            return child;
        }
    }
    return nullptr;
}

template <typename T>
T* FindAs(QWidget* root, const QString& accessibleName)
{
    return qobject_cast<T*>(FindByName(root, accessibleName));
}

// A mouse event at a screen point, delivered to the widget as the window system would.
inline void SendMouse(QWidget* widget, QEvent::Type type, QPoint global, Qt::MouseButton button,
                      Qt::MouseButtons buttons)
{
    const QPointF local = widget->mapFromGlobal(QPointF(global));
    QMouseEvent event(type, local, local, QPointF(global), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

inline QPoint CentreOf(QWidget* control)
{
    return control->mapToGlobal(control->rect().center());
}

} // namespace tess::test
