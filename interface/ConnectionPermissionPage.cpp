#include "interface/ConnectionPermissionPage.h"

#include "common/PermissionTypes.h"
#include "common/TextHelpers.h"
#include "interface/ConnectionWidgets.h"
#include "interface/core/ConnectionsFile.h"
#include "interface/core/SectionListFile.h"

#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

namespace tess::ui
{

namespace
{

QStringList RowTexts(const PermissionRow& row)
{
    return {Q(row.DisplayName()), Q(row.Detail), Q(row.TypeText)};
}

bool TakesDetail(int32_t type) { return type >= 0 && type < kPermissionTypeCount && PermissionTakesDetail[type] == 1; }
bool BrowsesDetail(int32_t type)
{
    return type >= 0 && type < kPermissionTypeCount && (PermissionDetailIsFolder[type] == 1 || PermissionDetailIsFile[type] == 1);
}

} // namespace

CConnectionPermissionsPage::CConnectionPermissionsPage(QWidget* parent) : QWidget(parent)
{
    setAccessibleName(QStringLiteral("Permissions"));
    setAutoFillBackground(true);
    QPalette own = palette();
    own.setColor(QPalette::Window, Qt::white);
    setPalette(own);
    m_model = new CTextTableModel({QStringLiteral("Permission"), QStringLiteral("Details"), QStringLiteral("PermissionID")},
                                  this);
    m_list = MakeListView(this, QStringLiteral("Permission List"));
    m_list->setModel(m_model);
    // "Details" is twice the list's width: the list scrolls sideways.
    SizeColumnsInUnits(m_list, {600, 2000, 0});
    QPushButton* newButton = MakeEditorButton(this, QStringLiteral("New"));
    QPushButton* modify = MakeEditorButton(this, QStringLiteral("Modify"));
    QPushButton* remove = MakeEditorButton(this, QStringLiteral("Delete"));
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(newButton);
    buttons->addWidget(modify);
    buttons->addWidget(remove);
    buttons->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_list);
    layout->addLayout(buttons);
    connect(newButton, &QPushButton::clicked, this, &CConnectionPermissionsPage::OnNew);
    connect(modify, &QPushButton::clicked, this, &CConnectionPermissionsPage::OnModify);
    connect(remove, &QPushButton::clicked, this, &CConnectionPermissionsPage::OnDelete);
    OnListDoubleClick(m_list, [this] { OnModify(); });
}

void CConnectionPermissionsPage::Load(const std::u16string& types, const std::u16string& details)
{
    m_rows = LoadPermissionList(types, details);
    std::vector<QStringList> rows;
    for (const auto& row : m_rows)
        rows.push_back(RowTexts(row));
    m_model->SetRows(std::move(rows));
}

std::pair<std::u16string, std::u16string> CConnectionPermissionsPage::Collect() const
{
    return CollectPermissionList(m_rows);
}

void CConnectionPermissionsPage::OnNew()
{
    CConnectionPermissionPropertiesDialog dialog(this);
    dialog.PermissionIndex = -1;
    if (dialog.exec() != 5)
        return;
    const int32_t type = dialog.PermissionIndex;
    PermissionRow row{IntToString(type), !TakesDetail(type)    ? std::u16string()
                                         : BrowsesDetail(type) ? dialog.BrowseDetail
                                                               : dialog.PlainDetail};
    m_rows.push_back(row);
    m_model->AppendRow(RowTexts(row));
}

void CConnectionPermissionsPage::OnModify()
{
    const int at = SelectedRow(m_list);
    if (at < 0)
        return;
    PermissionRow& row = m_rows[static_cast<size_t>(at)];
    CConnectionPermissionPropertiesDialog dialog(this);
    dialog.PermissionIndex = row.Type();
    if (TakesDetail(dialog.PermissionIndex))
        (BrowsesDetail(dialog.PermissionIndex) ? dialog.BrowseDetail : dialog.PlainDetail) = row.Detail;
    if (dialog.exec() != 5)
        return;
    const int32_t type = dialog.PermissionIndex;
    row = {IntToString(type), !TakesDetail(type)    ? std::u16string()
                              : BrowsesDetail(type) ? dialog.BrowseDetail
                                                    : dialog.PlainDetail};
    m_model->SetRow(at, RowTexts(row));
}

void CConnectionPermissionsPage::OnDelete()
{
    const int at = SelectedRow(m_list);
    if (at < 0 || !AskYesNo(this, QStringLiteral("Do you want to delete this line?")))
        return;
    m_rows.erase(m_rows.begin() + at);
    m_model->RemoveRow(at);
}

CConnectionPermissionPropertiesDialog::CConnectionPermissionPropertiesDialog(QWidget* parent) : CMyDialogEx(parent)
{
    SetCaption(QStringLiteral("Permission Properties"));
    setAccessibleName(QStringLiteral("Permission Properties"));
    m_permission = new QComboBox(this);
    m_permission->setAccessibleName(QStringLiteral("Permission"));
    m_detailLabel = new QLabel(QStringLiteral("Details"), this);
    m_detailLabel->setAccessibleName(QStringLiteral("Details"));
    m_browseDetail = new QLineEdit(this);
    m_browseDetail->setAccessibleName(QStringLiteral("Browse Detail"));
    m_browse = MakeEditorButton(this, QStringLiteral("..."));
    m_browse->setAccessibleName(QStringLiteral("Browse"));
    m_plainDetail = new QLineEdit(this);
    m_plainDetail->setAccessibleName(QStringLiteral("Plain Detail"));
    m_hint = new QLabel(QStringLiteral("* for all"), this);
    m_hint->setAccessibleName(QStringLiteral("Hint"));
    m_hint->setEnabled(false);
    auto* save = MakeEditorButton(this, QStringLiteral("Save"));
    save->setDefault(true);
    auto* cancel = MakeEditorButton(this, QStringLiteral("Cancel"));
    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel(QStringLiteral("Permission"), this), 0, 0);
    grid->addWidget(m_permission, 0, 1, 1, 2);
    grid->addWidget(m_detailLabel, 1, 0);
    grid->addWidget(m_browseDetail, 1, 1);
    grid->addWidget(m_browse, 1, 2);
    grid->addWidget(m_plainDetail, 2, 1, 1, 2);
    grid->addWidget(m_hint, 3, 1, 1, 2);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(save);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, kDragStripHeight + 8, 12 + kShadowDepth, 12 + kShadowDepth);
    layout->addLayout(grid);
    layout->addStretch();
    layout->addLayout(buttons);
    connect(save, &QPushButton::clicked, this, &CConnectionPermissionPropertiesDialog::OnSave);
    connect(cancel, &QPushButton::clicked, this, [this] { done(0); });
    connect(m_browse, &QPushButton::clicked, this, &CConnectionPermissionPropertiesDialog::OnBrowse);
    connect(m_permission, &QComboBox::currentIndexChanged, this,
            &CConnectionPermissionPropertiesDialog::OnPermissionChange);
    resize(600, 240);
}

int CConnectionPermissionPropertiesDialog::exec()
{
    m_permission->clear();
    for (auto name : PermissionTypeNames)
        m_permission->addItem(Q(name));
    m_permission->setCurrentIndex(PermissionIndex >= 0 && PermissionIndex < kPermissionTypeCount ? PermissionIndex : -1);
    m_browseDetail->setText(Q(BrowseDetail));
    m_plainDetail->setText(Q(PlainDetail));
    OnPermissionChange();
    return CMyDialogEx::exec();
}

void CConnectionPermissionPropertiesDialog::OnPermissionChange()
{
    const int type = m_permission->currentIndex();
    const bool detail = TakesDetail(type);
    const bool browse = BrowsesDetail(type);
    m_detailLabel->setVisible(detail);
    m_hint->setVisible(detail);
    m_browseDetail->setVisible(detail && browse);
    m_browse->setVisible(detail && browse);
    m_plainDetail->setVisible(detail && !browse);
    if (detail) {
        m_detailLabel->setText(Q(PermissionDetailLabels[static_cast<size_t>(type)]));
        QString hint =
            PermissionDetailIsFolder[type] == 1
                ? QStringLiteral("* for all folders\r\nMY_FOLDER\\* for MY_FOLDER and any subfolder")
                : QStringLiteral("* for all");
        // A server not ended with "/" grants every name that begins so (erp grants erp.example).
        if (type == PermissionHttp)
            hint += QStringLiteral("\r\nEnd a server with / to bound it:\r\n"
                                   "MY_SERVER/ for that server only (ports 80 and 443)\r\n"
                                   "MY_SERVER:8080/MY_PATH/ for that port and path only\r\n"
                                   "Without /: every request that begins so");
        m_hint->setText(hint);
    }
}

void CConnectionPermissionPropertiesDialog::OnBrowse()
{
    const int type = m_permission->currentIndex();
    const QString chosen = PermissionDetailIsFolder[type] == 1
                               ? QFileDialog::getExistingDirectory(this, m_detailLabel->text(), m_browseDetail->text())
                               : QFileDialog::getOpenFileName(this, m_detailLabel->text(), m_browseDetail->text());
    if (!chosen.isEmpty())
        m_browseDetail->setText(chosen);
}

void CConnectionPermissionPropertiesDialog::OnSave()
{
    const int type = m_permission->currentIndex();
    BrowseDetail = U(m_browseDetail->text());
    PlainDetail = U(m_plainDetail->text());
    if (type < 0) {
        ShowOkMessage(this, QStringLiteral("Please select a permission!"));
        return;
    }
    if (TakesDetail(type)) {
        const std::u16string& detail = BrowsesDetail(type) ? BrowseDetail : PlainDetail;
        if (detail.empty()) {
            ShowOkMessage(this, QStringLiteral("Please enter ") + Q(PermissionDetailLabels[static_cast<size_t>(type)]) +
                                    QStringLiteral("."));
            return;
        }
        if (HasUnstorableCharacter(detail)) {
            ShowOkMessage(this, Q(UnstorableTextMessage(u"Details")));
            return;
        }
    }
    PermissionIndex = type;
    done(5);
}

} // namespace tess::ui
