#pragma once
// The real window in a program folder whose TEST.mdb holds PERSON with one
// row (1, 既存, 東京), shown and active, before any press.

#include "app/Unit1.h"
#include "support/MessageBoxes.h"
#include "support/ProgramFolder.h"
#include "support/db_files.h"

#include <QApplication>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

template <class Param>
class OneRowWindow : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override
    {
        folder.SetPassword(kPassword);
        CreateDatabase(folder.Db(), kPassword);
        {
            TADOConnection c;
            c.SetConnectionString(JetConnectionString(folder.Db(), kPassword));
            c.SetMode(cmReadWrite);
            c.Open();
            TADOQuery q;
            q.SetConnection(&c);
            ExecLines(q, kCreatePersonLines);
            ExecLines(q, kCreateIndexLines);
            ExecLines(q, {QStringLiteral("INSERT INTO PERSON (ID, SHIMEI, ADDRESS) VALUES (1, '既存', '東京')")});
        }
        folder.dir.EnterWorkDir();
        form = std::make_unique<TForm1>();
        form->show();
        QApplication::setActiveWindow(form.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    }
    void TearDown() override { form.reset(); }

    // PERSON as the file holds it, by ID.
    std::vector<QStringList> Stored() const
    {
        return RawDb(folder.Db(), kPassword).Rows(QStringLiteral("SELECT ID, SHIMEI, ADDRESS FROM PERSON ORDER BY ID"));
    }

    const QString kPassword = QStringLiteral("123");
    ProgramFolder folder;
    BoxAnswerer boxes;
    std::unique_ptr<TForm1> form;
};
