// A fresh database per test with a connection and its transaction started: the fixture the query and
// transaction suites share.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "fbclient/fbconnection.h"
#include "fbclient/fberror.h"
#include "fbclient/fbquery.h"
#include "fbclient/fbtransaction.h"
#include "tests/support/firebird_fixture.h"

namespace kovira {

using json = nlohmann::ordered_json;

class FbQuery : public test::TFirebirdTest {
 protected:
  // A connection with its transaction started.
  struct TSession {
    TFbConnection Conn;
    std::unique_ptr<TFbTransaction> Tr;
  };
  std::unique_ptr<TSession> Open(const std::string& ALcCtype = "UTF8") {
    auto S = std::make_unique<TSession>();
    Db().Configure(S->Conn, ALcCtype);
    S->Conn.Connect();
    S->Tr = std::make_unique<TFbTransaction>(S->Conn);
    S->Tr->Start();
    return S;
  }
  // The one value of a one-row, one-column query.
  std::string Scalar(TSession& S, const std::string& ASql) {
    TFbQuery Q(S.Conn, *S.Tr);
    Q.SetSQL(ASql);
    Q.Open();
    EXPECT_FALSE(Q.Eof());
    return Q.Field(0).AsString();
  }
};

}  // namespace kovira
