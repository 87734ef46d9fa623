// Test main for the data-access tests: no window, only the event loop that
// the layer's timers and queued notifications need; a keyring of its own.
#include "support/OwnKeyring.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    JoinOwnKeyring();
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
