/*
 * Translates the API's English descriptions and response texts to Ukrainian by looking each one up
 * in a pair of parallel tables, and picks the language from an Accept-Language header. The lookup
 * is a linear scan that compares whole strings. A text must therefore match a row exactly,
 * including case and punctuation; anything else passes through in English. A static assertion pins
 * both tables to the same row count, so a new text needs one row in each table, at the same
 * position.
 */
#include "framework/apitranslation.h"

#include <cstddef>
#include <iterator>

#include "framework/base/strutils.h"

namespace kovira {

namespace {

// Row i of one table is the translation of row i of the other. English rows are the exact descriptions the
// routes register and the OpenAPI response texts; a text not found here is shown in English.
const char* const kApiTextsEnglish[] = {
    "List all endpoints with methods and descriptions",
    "Get status of the application",
    "Get OpenAPI 3.0.0 specification",
    "Upgrade the application binary",
    "Get current application configuration",
    "Initialise the application database (one-time operation)",
    "List all active API tokens",
    "Create a new API token",
    "Revoke an existing API token",
    "Get the status of a scaner",
    "Get UTO Server State",
    "Get Last Shift Totals",
    "Get Transactions Registrar State",
    "Get a specific fiscal check",
    "Get list of documents in a shift",
    "Get a specific Z-Report",
    "Send a signed document to a PRRO device",
    "Send a print job to a specified printer device",
    "Get current weight from a scale device",
    "List all contragents",
    "Get contragent by ID",
    "Create a new contragent",
    "Update an existing contragent",
    "Delete a contragent",
    "List all categories",
    "Get category by ID",
    "Create a new category",
    "Update an existing category",
    "Delete a category",
    "Check a commodity sales history differences",
    "Checking all commodities history differences",
    "Get status of the replication",
    "Initialize a REPL session",
    "List REPL receivers",
    "Get REPL receiver details by integer ID",
    "Successful operation",
    "Bad request - invalid input",
    "Unauthorized - missing or invalid API key",
    "Forbidden - insufficient permissions",
    "Resource not found",
    "Internal server error",
};

// Same order as the English table: moving or dropping a row here shifts every later translation
// onto the wrong text.
const char* const kApiTextsUkrainian[] = {
    "Перелік усіх ендпоінтів з методами та описами",
    "Отримати статус застосунку",
    "Отримати специфікацію OpenAPI 3.0.0",
    "Оновити виконуваний файл застосунку",
    "Отримати поточну конфігурацію застосунку",
    "Ініціалізувати базу даних застосунку (одноразова операція)",
    "Перелік усіх активних API-токенів",
    "Створити новий API-токен",
    "Відкликати існуючий API-токен",
    "Отримати статус сканера",
    "Отримати стан сервера УТО",
    "Отримати підсумки останньої зміни",
    "Отримати стан реєстратора транзакцій",
    "Отримати фіскальний чек",
    "Отримати перелік документів за зміну",
    "Отримати Z-звіт",
    "Надіслати підписаний документ до пРРО",
    "Надіслати завдання на друк до принтера",
    "Отримати поточну вагу з ваг",
    "Перелік усіх контрагентів",
    "Отримати контрагента за ID",
    "Створити нового контрагента",
    "Оновити існуючого контрагента",
    "Видалити контрагента",
    "Перелік усіх категорій",
    "Отримати категорію за ID",
    "Створити нову категорію",
    "Оновити існуючу категорію",
    "Видалити категорію",
    "Перевірити розбіжності в історії продажів товару",
    "Перевірити розбіжності в історії продажів усіх товарів",
    "Отримати статус реплікації",
    "Ініціалізувати сесію реплікації",
    "Перелік отримувачів реплікації",
    "Отримати деталі отримувача реплікації за ID",
    "Успішна операція",
    "Невірний запит — хибні вхідні дані",
    "Не авторизовано — відсутній або недійсний API-ключ",
    "Доступ заборонено — недостатньо прав",
    "Ресурс не знайдено",
    "Внутрішня помилка сервера",
};

// Only the counts are checked, so two swapped rows still compile and mistranslate silently.
static_assert(std::size(kApiTextsEnglish) == 41 && std::size(kApiTextsUkrainian) == 41,
              "the two tables must stay row for row");

}  // namespace

TApiLanguage LanguageFromAcceptHeader(const std::string& AHeader) {
  // An empty header goes straight to English without splitting.
  if (AHeader.empty()) return alEnglish;
  // Quality values are not weighed: Ukrainian anywhere in the list wins, as clients of the API expect.
  for (const std::string& part : Split(AHeader, ',')) {
    // Each entry is trimmed and lower-cased, then any parameters after ";" are cut. Example: "
    // UK-UA;q=0.8" becomes "uk-ua" and matches. Any other tag, including other regional forms of
    // uk, falls through to English.
    std::string tag = LowerCase(Trim(part));
    std::size_t semicolon = tag.find(';');
    if (semicolon != std::string::npos) tag = Trim(tag.substr(0, semicolon));
    if (tag == "uk" || tag == "uk-ua") return alUkrainian;
  }
  return alEnglish;
}

std::string TranslateApiText(const std::string& AText, TApiLanguage ALang) {
  // Any language other than Ukrainian returns the text at once without scanning the table.
  if (ALang != alUkrainian) return AText;
  // Each lookup costs up to one string comparison per row; the first equal row gives the index
  // into the Ukrainian table.
  for (std::size_t i = 0; i < std::size(kApiTextsEnglish); ++i)
    if (AText == kApiTextsEnglish[i]) return kApiTextsUkrainian[i];
  return AText;
}

}  // namespace kovira
