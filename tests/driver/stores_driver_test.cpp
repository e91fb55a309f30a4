// The cookie and client-certificate commands through the headless driver: exact replies, the
// channel's argument errors, and what lands in the database file.
#include <gtest/gtest.h>

#include <string>

#include "support/driver.hpp"

using korvelan::test_support::read_file;

namespace {

// One reply line per request line, in order (every command here answers at once).
class StoresDriver : public korvelan::test_support::DriverBatchTest {
 protected:
  // Only the name prefix differs from the DriverTest fixture; the run, query and log helpers used
  // below come from DriverBatchTest.
  StoresDriver() : DriverBatchTest("korvelan-stores-driver-") {}
};

}  // namespace

// Fifteen requests go to one driver run against one database, so each later request sees the rows
// that earlier ones left. Cookie ids are handed out in insert order: 1 for sid at "/", 2 for sid
// at "/app", 3 for .Other.org.
TEST_F(StoresDriver, CookieCommands) {
  // An input is accepted both as an object with named keys, where an unknown key such as "ignored"
  // is let through, and as a positional array of nine values. Request 7 has only eight values and
  // fails on length.
  const std::string out = run_batch(
      R"({"id":1,"cmd":"upsert_cookie","args":{"input":{"workspaceId":1,"domain":"example.com","path":"/","name":"sid","value":"a","secure":false,"httpOnly":true,"ignored":0}}})" "\n"
      R"({"id":2,"cmd":"upsert_cookie","args":{"input":[1,"example.com","/app","sid","b",4102444800,true,false,"Strict"]}})" "\n"
      R"({"id":3,"cmd":"upsert_cookie","args":{"input":{"workspaceId":1,"domain":".Other.org","path":"/","name":"t","value":"x","secure":false,"httpOnly":false,"expires":null,"sameSite":null}}})" "\n"
      R"({"id":4,"cmd":"list_cookies","args":{"workspaceId":1}})" "\n"
      R"({"id":5,"cmd":"upsert_cookie","args":{}})" "\n"
      R"({"id":6,"cmd":"upsert_cookie","args":{"input":{"workspaceId":1,"domain":"d","path":"/","name":"n","value":"v","secure":false}}})" "\n"
      R"({"id":7,"cmd":"upsert_cookie","args":{"input":[1,"d","/","n","v",null,true,false]}})" "\n"
      R"({"id":8,"cmd":"list_cookies","args":{"workspaceId":1.5}})" "\n"
      R"({"id":9,"cmd":"upsert_cookie","args":{"input":{"workspaceId":1,"domain":"d","path":"/","name":"n","value":"v","secure":false,"httpOnly":false,"expires":"soon"}}})" "\n"
      R"({"id":10,"cmd":"clear_cookies","args":{"workspaceId":1,"domain":""}})" "\n"
      R"({"id":11,"cmd":"delete_cookie_by_name","args":{"workspaceId":1,"domain":"example.com","name":"sid"}})" "\n"
      R"({"id":12,"cmd":"delete_cookie","args":{"id":999}})" "\n"
      R"({"id":13,"cmd":"list_cookies","args":{"workspaceId":1}})" "\n"
      R"({"id":14,"cmd":"clear_cookies","args":{"workspaceId":1,"domain":null}})" "\n"
      R"({"id":15,"cmd":"list_cookies","args":{"workspaceId":1}})" "\n");
  // .Other.org keeps its case and leading dot. Requests 5 to 9 fail while the channel is still
  // reading arguments, so no cookie for domain "d" is ever stored. Request 11 removes both "sid"
  // cookies whatever their path, which is why list 13 holds only id 3. Deleting id 999, which does
  // not exist, still answers ok.
  EXPECT_EQ(out,
            R"({"id":1,"ok":true,"value":null})" "\n"
            R"({"id":2,"ok":true,"value":null})" "\n"
            R"({"id":3,"ok":true,"value":null})" "\n"
            R"({"id":4,"ok":true,"value":[{"id":3,"workspace_id":1,"domain":".Other.org","path":"/","name":"t","value":"x","expires":null,"secure":false,"http_only":false,"same_site":null},)"
            R"({"id":1,"workspace_id":1,"domain":"example.com","path":"/","name":"sid","value":"a","expires":null,"secure":false,"http_only":true,"same_site":null},)"
            R"({"id":2,"workspace_id":1,"domain":"example.com","path":"/app","name":"sid","value":"b","expires":4102444800,"secure":true,"http_only":false,"same_site":"Strict"}]})" "\n"
            R"({"id":5,"ok":false,"error":"invalid args `input` for command `upsert_cookie`: command upsert_cookie missing required key input"})" "\n"
            R"({"id":6,"ok":false,"error":"invalid args `input` for command `upsert_cookie`: missing field `httpOnly`"})" "\n"
            R"({"id":7,"ok":false,"error":"invalid args `input` for command `upsert_cookie`: invalid length 8, expected struct CookieInput with 9 elements"})" "\n"
            R"({"id":8,"ok":false,"error":"invalid args `workspaceId` for command `list_cookies`: invalid type: floating point `1.5`, expected i64"})" "\n"
            R"({"id":9,"ok":false,"error":"invalid args `input` for command `upsert_cookie`: invalid type: string \"soon\", expected i64"})" "\n"
            R"({"id":10,"ok":true,"value":null})" "\n"
            R"({"id":11,"ok":true,"value":null})" "\n"
            R"({"id":12,"ok":true,"value":null})" "\n"
            R"({"id":13,"ok":true,"value":[{"id":3,"workspace_id":1,"domain":".Other.org","path":"/","name":"t","value":"x","expires":null,"secure":false,"http_only":false,"same_site":null}]})" "\n"
            R"({"id":14,"ok":true,"value":null})" "\n"
            R"({"id":15,"ok":true,"value":[]})" "\n");
  // The log is read from the driver's standard error and checked by substring, so other lines in
  // between do not matter.
  const std::string log = err_log();
  // The "\n" after "domain=" pins an empty domain at the end of its line. Clearing with domain ""
  // takes 0 rows, while domain null clears every domain of the workspace and takes the 1 row left.
  for (const char* line : {"[korvelan_lib::commands::cookies] [cookies] upsert_cookie: domain=example.com",
                           "[cookies] clear_cookies: workspace_id=1 domain=\n", "[cookies] clear_cookies: 0 rows deleted",
                           "[cookies] delete_cookie_by_name: domain=example.com name=sid", "[cookies] delete_cookie: id=999",
                           "[cookies] clear_cookies: workspace_id=1 (all domains)", "[cookies] clear_cookies: 1 rows deleted"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// Each upsert answers with the row id: id 0 inserts and returns the new id, and a known id updates
// that row. The host " API.Example.com " comes back as "api.example.com", trimmed and lowercased,
// so request 3 names the same host.
TEST_F(StoresDriver, ClientCertificateCommands) {
  // Requests 5 to 8 fail on argument types: 70000 is above 65535, the largest u16, and a port
  // given as a string is refused. Requests 9 to 12 pass those checks and are refused by the
  // command's own rules: a blank host, a format in the wrong case, a missing cert or CA path, and
  // a PEM certificate without a key path. A second delete of id 2 still answers ok.
  const std::string out = run_batch(
      R"({"id":1,"cmd":"upsert_client_cert","args":{"id":0,"host":" API.Example.com ","port":8443,"format":"pkcs12","certPath":"/c.p12","passphrase":"correct horse"}})" "\n"
      R"({"id":2,"cmd":"upsert_client_cert","args":{"id":0,"host":"a.org","format":"pem","certPath":"/c.pem","keyPath":"/k.pem","caPath":"/ca.pem","port":null,"passphrase":null}})" "\n"
      R"({"id":3,"cmd":"upsert_client_cert","args":{"id":1,"host":"api.example.com","port":8443,"format":"pkcs12","certPath":"/new.p12","passphrase":""}})" "\n"
      R"({"id":4,"cmd":"list_client_certs","args":{}})" "\n"
      R"({"id":5,"cmd":"upsert_client_cert","args":{"id":0,"host":"h","port":70000,"format":"pem"}})" "\n"
      R"({"id":6,"cmd":"upsert_client_cert","args":{"id":0,"host":"h","port":"443","format":"pem"}})" "\n"
      R"({"id":7,"cmd":"upsert_client_cert","args":{"host":"h","format":"pem"}})" "\n"
      R"({"id":8,"cmd":"upsert_client_cert","args":{"id":0,"host":"h","format":"pem","certPath":7}})" "\n"
      R"({"id":9,"cmd":"upsert_client_cert","args":{"id":0,"host":"  ","format":"pem","certPath":"/c"}})" "\n"
      R"({"id":10,"cmd":"upsert_client_cert","args":{"id":0,"host":"h","format":"PEM","certPath":"/c"}})" "\n"
      R"({"id":11,"cmd":"upsert_client_cert","args":{"id":0,"host":"h","format":"pem"}})" "\n"
      R"({"id":12,"cmd":"upsert_client_cert","args":{"id":0,"host":"h","format":"pem","certPath":"/c"}})" "\n"
      R"({"id":13,"cmd":"delete_client_cert","args":{"id":2}})" "\n"
      R"({"id":14,"cmd":"delete_client_cert","args":{"id":2}})" "\n"
      R"({"id":15,"cmd":"list_client_certs","args":{}})" "\n");
  // After the update, row 1 has cert_path "/new.p12" and has_passphrase still true, because the
  // empty passphrase of request 3 did not replace the stored one.
  EXPECT_EQ(out,
            R"({"id":1,"ok":true,"value":1})" "\n"
            R"({"id":2,"ok":true,"value":2})" "\n"
            R"({"id":3,"ok":true,"value":1})" "\n"
            R"({"id":4,"ok":true,"value":[{"id":2,"host":"a.org","port":null,"format":"pem","cert_path":"/c.pem","key_path":"/k.pem","ca_path":"/ca.pem","has_passphrase":false},)"
            R"({"id":1,"host":"api.example.com","port":8443,"format":"pkcs12","cert_path":"/new.p12","key_path":null,"ca_path":null,"has_passphrase":true}]})" "\n"
            R"({"id":5,"ok":false,"error":"invalid args `port` for command `upsert_client_cert`: invalid value: integer `70000`, expected u16"})" "\n"
            R"({"id":6,"ok":false,"error":"invalid args `port` for command `upsert_client_cert`: invalid type: string \"443\", expected u16"})" "\n"
            R"({"id":7,"ok":false,"error":"invalid args `id` for command `upsert_client_cert`: command upsert_client_cert missing required key id"})" "\n"
            R"({"id":8,"ok":false,"error":"invalid args `certPath` for command `upsert_client_cert`: invalid type: integer `7`, expected a string"})" "\n"
            R"({"id":9,"ok":false,"error":"host is required"})" "\n"
            R"({"id":10,"ok":false,"error":"invalid format 'PEM'"})" "\n"
            R"({"id":11,"ok":false,"error":"a cert or a CA path is required"})" "\n"
            R"({"id":12,"ok":false,"error":"a PEM client certificate requires a key path"})" "\n"
            R"({"id":13,"ok":true,"value":null})" "\n"
            R"({"id":14,"ok":true,"value":null})" "\n"
            R"({"id":15,"ok":true,"value":[{"id":1,"host":"api.example.com","port":8443,"format":"pkcs12","cert_path":"/new.p12","key_path":null,"ca_path":null,"has_passphrase":true}]})" "\n");
  // The passphrase is in the file only sealed, and the update without one kept it.
  const std::string stored = query("SELECT passphrase FROM client_certificates WHERE id = 1");
  // The stored passphrase column starts with the "v1:" prefix rather than holding the passphrase
  // text.
  EXPECT_TRUE(stored.starts_with("v1:")) << stored;
  // Reading the raw database file, not just the column, shows that the plain passphrase appears
  // nowhere in it.
  EXPECT_EQ(read_file(korvelan::test_support::driver_db_path(dir_.path())).find("correct horse"), std::string::npos);
  // The passphrase must not appear in the standard-error log either.
  EXPECT_EQ(err_log().find("correct horse"), std::string::npos);
  // A query's answer ends each row with a newline. One row here means none of the failed requests
  // inserted anything and the delete removed row 2.
  EXPECT_EQ(query("SELECT COUNT(*) FROM client_certificates"), "1\n");
}
