#include "interface/ConnectionApplicationPage.h"

#include "common/TextHelpers.h"
#include "interface/ConnectionWidgets.h"
#include "interface/core/SectionListFile.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include "interface/core/ConnectionsFile.h"

namespace tess::ui
{

namespace
{

QStringList RowTexts(const ApplicationEntry& entry)
{
    return {Q(entry.CommandLine), Q(entry.Timeout), entry.IsParallel() ? QStringLiteral("Yes") : QStringLiteral("No"),
            entry.IsIgnoreExitCode() ? QStringLiteral("Yes") : QStringLiteral("No")};
}

} // namespace

CApplicationListPage::CApplicationListPage(int list, QWidget* parent) : QWidget(parent), m_listNumber(list)
{
    setAccessibleName(QStringLiteral("Application%1").arg(list));
    m_model = new CTextTableModel(
        {QStringLiteral("Application"), QStringLiteral("Timeout"), QStringLiteral("Parallel"),
         QStringLiteral("Ignore Exit Code")},
        this);
    m_list = MakeListView(this, QStringLiteral("Applications"));
    m_list->setModel(m_model);
    SizeColumnsInUnits(m_list, {600, 125, 125, 150});
    m_line = new CElidedLabel(QStringLiteral("Application Description"), this);
    m_line->setAccessibleName(QStringLiteral("Selected Application"));
    auto* buttons = new QHBoxLayout;
    QPushButton* newButton = MakeEditorButton(this, QStringLiteral("New"), QStringLiteral("New"));
    QPushButton* modify = MakeEditorButton(this, QStringLiteral("Modify"), QStringLiteral("Modify"));
    QPushButton* remove = MakeEditorButton(this, QStringLiteral("Delete"), QStringLiteral("Delete"));
    QPushButton* up = MakeEditorButton(this, QString(QChar(0x02C4)), QStringLiteral("Move Up"));
    QPushButton* down = MakeEditorButton(this, QString(QChar(0x02C5)), QStringLiteral("Move Down"));
    for (QPushButton* b : {newButton, modify, remove, up, down})
        buttons->addWidget(b);
    buttons->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_list);
    layout->addWidget(m_line);
    layout->addLayout(buttons);
    connect(newButton, &QPushButton::clicked, this, &CApplicationListPage::OnNew);
    connect(modify, &QPushButton::clicked, this, &CApplicationListPage::OnModify);
    connect(remove, &QPushButton::clicked, this, &CApplicationListPage::OnDelete);
    connect(up, &QPushButton::clicked, this, &CApplicationListPage::OnMoveUp);
    connect(down, &QPushButton::clicked, this, &CApplicationListPage::OnMoveDown);
    OnListDoubleClick(m_list, [this] { OnModify(); });
    connect(m_list->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { UpdateLine(); });
}

void CApplicationListPage::Load(const ApplicationListTexts& texts)
{
    m_loaded = texts;
    m_changed = false;
    m_entries = LoadApplicationList(texts);
    std::vector<QStringList> rows;
    for (const auto& entry : m_entries)
        rows.push_back(RowTexts(entry));
    m_model->SetRows(std::move(rows));
    m_line->SetFullText(QString());
}

ApplicationListTexts CApplicationListPage::Collect() const
{
    return m_changed ? CollectApplicationList(m_entries) : m_loaded;
}

void CApplicationListPage::UpdateLine()
{
    const int row = SelectedRow(m_list);
    m_line->SetFullText(row < 0 ? QString() : Q(m_entries[static_cast<size_t>(row)].CommandLine));
}

void CApplicationListPage::OnNew()
{
    CApplicationProperties dialog(this);
    dialog.CommandLine = NewApplicationCommandLine(m_listNumber);
    dialog.Timeout = 300;
    if (dialog.exec() != 5)
        return;
    ApplicationEntry entry{dialog.CommandLine, IntToString(dialog.Timeout), dialog.Parallel ? u"1" : u"0",
                           dialog.IgnoreExitCode ? u"1" : u"0"};
    m_entries.push_back(entry);
    m_model->AppendRow(RowTexts(entry));
    m_changed = true;
}

void CApplicationListPage::OnModify()
{
    const int row = SelectedRow(m_list);
    if (row < 0)
        return;
    ApplicationEntry& entry = m_entries[static_cast<size_t>(row)];
    CApplicationProperties dialog(this);
    dialog.CommandLine = entry.CommandLine;
    dialog.Timeout = StringToInt(entry.Timeout);
    dialog.Parallel = entry.IsParallel();
    dialog.IgnoreExitCode = entry.IsIgnoreExitCode();
    if (dialog.exec() != 5)
        return;
    entry = {dialog.CommandLine, IntToString(dialog.Timeout), dialog.Parallel ? u"1" : u"0",
             dialog.IgnoreExitCode ? u"1" : u"0"};
    m_model->SetRow(row, RowTexts(entry));
    m_changed = true;
    UpdateLine();
}

void CApplicationListPage::OnDelete()
{
    const int row = SelectedRow(m_list);
    if (row < 0 || !AskYesNo(this, QStringLiteral("Do you want to delete this line?")))
        return;
    m_entries.erase(m_entries.begin() + row);
    m_model->RemoveRow(row);
    m_changed = true;
    m_line->SetFullText(QString());
}

void CApplicationListPage::Move(int from, int to)
{
    std::swap(m_entries[static_cast<size_t>(from)], m_entries[static_cast<size_t>(to)]);
    m_model->SwapRows(from, to);
    m_changed = true;
    SelectRow(m_list, to);
}

void CApplicationListPage::OnMoveUp()
{
    const int row = SelectedRow(m_list);
    if (row >= 1)
        Move(row, row - 1);
}

void CApplicationListPage::OnMoveDown()
{
    const int row = SelectedRow(m_list);
    if (row >= 0 && row < static_cast<int>(m_entries.size()) - 1)
        Move(row, row + 1);
}

CApplicationProperties::CApplicationProperties(QWidget* parent) : CMyDialogEx(parent)
{
    SetCaption(QStringLiteral("Application Properties"));
    setAccessibleName(QStringLiteral("Application Properties"));
    m_application = new QLineEdit(this);
    m_application->setAccessibleName(QStringLiteral("Application"));
    auto* browse = MakeEditorButton(this, QStringLiteral("..."), QStringLiteral("Browse"));
    m_parameters = new QLineEdit(this);
    m_parameters->setAccessibleName(QStringLiteral("Parameters"));
    m_defaults = new QLineEdit(this);
    m_defaults->setAccessibleName(QStringLiteral("Default Parameters"));
    m_timeout = MakeDigitsEdit(this, QStringLiteral("Timeout"));
    m_parallel = new QCheckBox(QStringLiteral("Parallel"), this);
    m_parallel->setAccessibleName(QStringLiteral("Parallel"));
    m_ignore = new QCheckBox(QStringLiteral("Ignore Exit Code"), this);
    m_ignore->setAccessibleName(QStringLiteral("Ignore Exit Code"));
    auto* hint = new QLabel(QStringLiteral("Default: P1/2 [TERMINAL] [PRODUCT] [VERSION] [USER]"), this);
    hint->setEnabled(false);
    auto* save = MakeEditorButton(this, QStringLiteral("Save"), QStringLiteral("Save"));
    save->setDefault(true);
    auto* cancel = MakeEditorButton(this, QStringLiteral("Cancel"), QStringLiteral("Cancel"));

    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel(QStringLiteral("Application"), this), 0, 0);
    grid->addWidget(m_application, 0, 1, 1, 3);
    grid->addWidget(browse, 0, 4);
    grid->addWidget(new QLabel(QStringLiteral("Parameters"), this), 1, 0);
    grid->addWidget(m_parameters, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("+"), this), 1, 2);
    grid->addWidget(m_defaults, 1, 3, 1, 2);
    grid->addWidget(hint, 2, 1, 1, 4);
    grid->addWidget(new QLabel(QStringLiteral("Timeout"), this), 3, 0);
    grid->addWidget(m_timeout, 3, 1);
    grid->addWidget(m_parallel, 3, 3);
    grid->addWidget(m_ignore, 3, 4);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(save);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, kDragStripHeight + 8, 12 + kShadowDepth, 12 + kShadowDepth);
    layout->addLayout(grid);
    layout->addLayout(buttons);
    connect(save, &QPushButton::clicked, this, &CApplicationProperties::OnSave);
    connect(cancel, &QPushButton::clicked, this, [this] { done(0); });
    connect(browse, &QPushButton::clicked, this, &CApplicationProperties::OnBrowse);
    resize(640, 260);
}

int CApplicationProperties::exec()
{
    const CommandLineParts parts = SplitCommandLine(CommandLine);
    m_application->setText(Q(parts.Application));
    m_parameters->setText(Q(parts.Parameters));
    m_defaults->setText(Q(parts.DefaultParameters));
    m_timeout->setText(Q(IntToString(Timeout)));
    m_parallel->setChecked(Parallel);
    m_ignore->setChecked(IgnoreExitCode);
    return CMyDialogEx::exec();
}

void CApplicationProperties::OnBrowse()
{
    const QString file = QFileDialog::getOpenFileName(this, QStringLiteral("Application"), m_application->text(),
                                                      QStringLiteral("Applications (*.EXE);;All files (*)"));
    if (!file.isEmpty())
        m_application->setText(file);
}

void CApplicationProperties::OnSave()
{
    CommandLineParts parts{Trim(U(m_application->text())), U(m_parameters->text()), U(m_defaults->text())};
    if (parts.Application.empty()) {
        ShowOkMessage(this, QStringLiteral("No application was defined!"));
        return;
    }
    for (auto [text, box] : {std::pair{&parts.Application, u"Application"}, std::pair{&parts.Parameters, u"Parameters"},
                             std::pair{&parts.DefaultParameters, u"Default Parameters"}})
        if (HasUnstorableCharacter(*text)) {
            ShowOkMessage(this, Q(UnstorableTextMessage(box)));
            return;
        }
    const auto timeout = ParseBoxNumber(U(m_timeout->text()));
    if (!timeout) {
        ShowOkMessage(this, Q(NumberBoxMessage(u"Timeout")));
        return;
    }
    if (*timeout == 0 &&
        !AskYesNo(this, QStringLiteral("The timeout value was not defined!\r\nDo you want to continue?")))
        return;
    CommandLine = JoinCommandLine(parts);
    Timeout = *timeout;
    Parallel = m_parallel->isChecked();
    IgnoreExitCode = m_ignore->isChecked();
    done(5);
}

} // namespace tess::ui
