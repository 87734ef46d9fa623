#pragma once
// A transaction of a connection as an object: begun when made, rolled back
// when it goes unless Commit ran, so no exception of any type leaves it open.

#include "db/ADODB.h"

namespace jetdb::data {

class Transaction {
public:
    // Begins one on `connection`; throws EDatabaseError as BeginTrans does
    // (one is open already, the engine refuses).
    explicit Transaction(TADOConnection& connection);
    // Rolls back unless Commit or Rollback ran. Never throws: a failed
    // rollback is dropped, so the error that unwound the caller is the one
    // reported, and the engine ends the transaction when the link closes.
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // Throws EDatabaseError as CommitTrans does; the transaction is then
    // still this object's, to roll back.
    void Commit();
    // Rolls back where its failure is the caller's to hear: throws
    // EDatabaseError as RollbackTrans does. Nothing to do when the engine
    // ended the transaction by itself (after a full disk, an I/O error) or
    // the connection closed meanwhile.
    void Rollback();

private:
    TADOConnection& m_connection;
    bool m_ours = true;  // neither committed nor rolled back through here
};

}  // namespace jetdb::data
