// dunvel's OpenAPI document, built in the process and checked by the same independent validator as the
// other programs' documents.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dunvel/threadapi.h"
#include "tests/support/openapivalidator.h"
#include "tests/support/scratchhome.h"

namespace kovira {
namespace {

TEST(DunvelOpenApi, DocumentIsValidInBothLanguages) {
  testing::TScratchHome home;
  dunvel::TDunvelAppContext context;
  dunvel::TTokenStore tokens(home.Root() + "/tokens.json");
  THttpServerThread thread(&context, tokens);
  thread.Initialize();
  std::vector<std::string> files;
  for (const char* language : {"en", "uk-UA,uk;q=0.9"}) {
    files.push_back(home.Root() + "/dunvel-openapi-" + std::to_string(files.size()) + ".json");
    testing::WriteFile(files.back(), thread.BuildOpenApiDocument(language).dump(2));
  }
  EXPECT_EQ(testing::ValidateOpenApiFiles(files), "");
}

}  // namespace
}  // namespace kovira
