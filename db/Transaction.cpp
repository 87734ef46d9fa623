/*
 * Ties a connection's transaction to a scope, one flag telling whether a rollback is still owed.
 */
#include "db/Transaction.h"

#include <utility>

namespace jetdb::data {

Transaction::Transaction(TADOConnection& connection) : m_connection(connection) { m_connection.BeginTrans(); }

Transaction::~Transaction()
{
    try {
        Rollback();
    } catch (...) {
        // The first error is the one reported.
    }
}

void Transaction::Commit()
{
    m_connection.CommitTrans();
    m_ours = false;
}

void Transaction::Rollback()
{
    // Cleared before the attempt, so the destructor does not repeat a rollback that threw.
    if (!std::exchange(m_ours, false)) return;
    if (m_connection.InTransaction()) m_connection.RollbackTrans();
}

}  // namespace jetdb::data
