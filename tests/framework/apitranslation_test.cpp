#include "framework/apitranslation.h"

#include <gtest/gtest.h>

namespace kovira {
namespace {

TEST(ApiTranslation, LanguageFromAcceptHeader) {
  struct Case {
    const char* Header;
    TApiLanguage Expected;
  };
  const Case cases[] = {
      {"uk-UA,uk;q=0.9,en;q=0.8", alUkrainian},
      {"UK", alUkrainian},
      {"en-US,en;q=0.9,uk;q=0.1", alUkrainian},  // quality values are not weighed
      {" uk ;q=0.5", alUkrainian},
      {"en, \tUk-uA ", alUkrainian},
      {"ru-UA", alEnglish},
      {"ukr", alEnglish},
      {"uk_UA", alEnglish},
      {"en-US,en;q=0.9", alEnglish},
      {"", alEnglish},
      {";uk", alEnglish},  // the tag is what precedes the ";"
      {",,,", alEnglish},
  };
  for (const Case& c : cases) EXPECT_EQ(LanguageFromAcceptHeader(c.Header), c.Expected) << '"' << c.Header << '"';
}

TEST(ApiTranslation, TranslatesOnlyExactRows) {
  EXPECT_EQ(TranslateApiText("Get status of the application", alUkrainian), "Отримати статус застосунку");
  EXPECT_EQ(TranslateApiText("Internal server error", alUkrainian), "Внутрішня помилка сервера");
  // The em dash of the Ukrainian rows against the hyphen of the English ones.
  EXPECT_EQ(TranslateApiText("Bad request - invalid input", alUkrainian), "Невірний запит — хибні вхідні дані");
  EXPECT_EQ(TranslateApiText("Get status of the application", alEnglish), "Get status of the application");
  // Case, a trailing full stop or an unknown text keep the English.
  for (const char* text : {"get status of the application", "Get status of the application.",
                           "A route added later", ""})
    EXPECT_EQ(TranslateApiText(text, alUkrainian), text);
}

}  // namespace
}  // namespace kovira
