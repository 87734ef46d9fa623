// Test main: real widgets on the offscreen platform, the program's locale and
// Qt's Japanese texts, so tests see what a user sees; a keyring of its own.
#include "support/OwnKeyring.h"
#include "ui/TApplication.h"

#include <gtest/gtest.h>
#include <QByteArray>

int main(int argc, char** argv)
{
    JoinOwnKeyring();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    TApplication app(argc, argv);
    app.Initialize();
    return RUN_ALL_TESTS();
}
