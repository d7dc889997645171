// etichetta: unit
#include "base/i18n.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

using namespace ormeggio;

namespace {

// Each test may switch the language, so the fixture puts it back to "it" afterwards and the next
// test starts from Italian.
class Traduzioni : public ::testing::Test {
  protected:
    // TearDown also runs after a failed assertion, so the reset happens even when a test stops
    // early.
    void TearDown() override { set_language("it"); }
};

// Nomi dei segnaposto "{nome}" di un testo, come insieme.
std::multiset<std::string> segnaposto(std::string_view testo) {
    // A multiset, so a placeholder used twice has to appear twice on both sides: "{n} di {n}"
    // gives {n, n}.
    std::multiset<std::string> nomi;
    // Captures the text between one brace pair that has no brace inside. In "{{n}}" the match
    // cannot start at the first "{", so it starts at the second and still yields "n".
    static const std::regex re(R"(\{([^{}]*)\})");
    // sregex_iterator needs std::string iterators, so the view is copied into a string first.
    std::string s(testo);
    for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it)
        nomi.insert((*it)[1].str());
    return nomi;
}

}  // namespace

// Ogni testo scritto come t("…") nei sorgenti ha la sua voce inglese: un testo
// dimenticato resterebbe in italiano nell'interfaccia inglese.
TEST_F(Traduzioni, OgniTestoDeiSorgentiHaLaSuaTraduzione) {
    // The source root comes from the environment. Without it the test stops here instead of
    // scanning nothing.
    const char* radice = std::getenv("ORMEGGIO_SORGENTI");
    ASSERT_TRUE(radice) << "manca ORMEGGIO_SORGENTI";
    // Matches "t(" with no word character before the "t", so "set(" is not matched. Then it takes
    // one or more adjacent string literals and needs a "," or ")" after them. For t("a" "b", v)
    // the capture is the two literals. Calls whose first argument is not a literal are not found.
    static const std::regex chiamata(R"re(\bt\(\s*((?:"(?:[^"\\]|\\.)*"\s*)+)[,)])re");
    // Takes the inside of each literal with its escapes still raw. Adjacent literals are then
    // joined the way the compiler joins them.
    static const std::regex letterale(R"re("((?:[^"\\]|\\.)*)")re");
    // Counts every call found, so the final check can tell an empty scan from a passing one.
    size_t trovati = 0;
    for (const auto& voce :
         std::filesystem::recursive_directory_iterator(std::string(radice) + "/src")) {
        const auto estensione = voce.path().extension();
        if (estensione != ".cpp" && estensione != ".h") continue;
        if (voce.path().filename() == "i18n_en.cpp") continue;
        std::ifstream in(voce.path());
        // Reads the whole file. The extra parentheses make this a variable, not a function
        // declaration.
        const std::string testo((std::istreambuf_iterator<char>(in)), {});
        for (auto it = std::sregex_iterator(testo.begin(), testo.end(), chiamata);
             it != std::sregex_iterator(); ++it) {
            // Rebuilds the exact key the program would pass to t(): the literals are joined and
            // the escapes undone.
            std::string italiano;
            const std::string pezzi = (*it)[1].str();
            for (auto l = std::sregex_iterator(pezzi.begin(), pezzi.end(), letterale);
                 l != std::sregex_iterator(); ++l) {
                const std::string grezzo = (*l)[1].str();
                for (size_t i = 0; i < grezzo.size(); ++i) {
                    // Ordinary characters are copied as they are, and so is a backslash that ends
                    // the literal.
                    if (grezzo[i] != '\\' || i + 1 == grezzo.size()) {
                        italiano += grezzo[i];
                        continue;
                    }
                    // Skips the backslash. Only "n" and "t" become control characters; any other
                    // escaped character stands for itself, so \"nome\" becomes "nome" in quotes.
                    const char c = grezzo[++i];
                    italiano += c == 'n' ? '\n' : c == 't' ? '\t' : c;
                }
            }
            ++trovati;
            // The key is the Italian text. A miss reports the file and the text.
            EXPECT_TRUE(tabella_en().count(italiano)) << voce.path().filename() << ": " << italiano;
        }
    }
    // Guards the scan itself: if the regex stopped matching, the loop above would check nothing
    // and pass.
    EXPECT_GT(trovati, 100u) << "la ricerca dei testi non trova le chiamate a t()";
}

TEST_F(Traduzioni, TabellaCompletaEBenFormata) {
    // A lower bound on the table size, so a table that is mostly lost does not go unnoticed.
    EXPECT_GE(numero_traduzioni_en(), 250u);
    for (const auto& [chiave, valore] : tabella_en()) {
        EXPECT_FALSE(valore.empty()) << chiave;
        // The translation must carry the same placeholder names, each as many times as in the key,
        // so t(testo, valori) fills the same names in either language.
        EXPECT_EQ(segnaposto(chiave), segnaposto(valore)) << chiave;
    }
}

// Keys with leading newlines or spaces, several lines, non-ASCII symbols, braces and quotes must
// match byte for byte.
TEST_F(Traduzioni, VociDelicate) {
    struct Caso {
        const char* it;
        const char* en;
    };
    const Caso casi[] = {
        {"Connetti", "Connect"},
        {"\n\nLe cartelle selezionate verranno trattate con tutto il loro contenuto.",
         "\n\nSelected folders will be processed together with all their contents."},
        {"  Cartella corrente:", "  Current folder:"},
        {"  nome            vale in qualunque cartella (es. .env)\n"
         "  a/b/nome        solo in quel percorso\n"
         "  cartella/**     la cartella e tutto il contenuto, a qualunque profondità (es. "
         ".git/**)\n"
         "  /cartella/**    solo nella radice del sito: /var/** non prende vendor/pacchetto/var/",
         "  name            matches in any folder (e.g. .env)\n"
         "  a/b/name        only at that path\n"
         "  folder/**       the folder and all its contents, at any depth (e.g. .git/**)\n"
         "  /folder/**      only in the site root: /var/** does not match vendor/package/var/"},
        {"Esclusi: {elenco}   (clic per modificare)", "Excluded: {elenco}   (click to edit)"},
        {"✓  Percorso relativo", "✓  Relative path"},
        {"«{modello}» è già nell'elenco.", "«{modello}» is already in the list."},
        {"Assegno la proprietà…", "Assigning ownership…"},
        {"Profilo \"{nome}\" salvato.", "Profile \"{nome}\" saved."},
        {"🗑 Elimina", "🗑 Delete"},
        {"Confronto locale ↔ remoto", "Local ↔ remote comparison"},
        {"È disponibile la versione {v}.", "Version {v} is available."},
    };
    // Each case runs in both languages: English gives the translation, Italian gives the key
    // unchanged.
    for (const auto& c : casi) {
        set_language("en");
        EXPECT_EQ(t(c.it), c.en) << c.it;
        set_language("it");
        EXPECT_EQ(t(c.it), c.it);
    }
}

// Near misses of real keys must fall through unchanged: t() does not trim, fold case or treat
// "..." like "…".
TEST_F(Traduzioni, SoloLaChiaveEsattaCorrisponde) {
    set_language("en");
    const char* quasi[] = {
        "Cartella corrente:",  // senza gli spazi iniziali
        "Le cartelle selezionate verranno trattate con tutto il loro contenuto.",
        "Assegno la proprietà...",  // tre punti invece dei puntini
        "connetti",
        "Un testo che non è nella tabella",
    };
    for (const char* testo : quasi) EXPECT_EQ(t(testo), testo);
}

TEST_F(Traduzioni, SceltaDellaLingua) {
    // Checks the order and the labels of the language list.
    ASSERT_EQ(LANGUAGES.size(), 2u);
    EXPECT_EQ(LANGUAGES[0], (std::pair<std::string, std::string>{"it", "Italiano"}));
    EXPECT_EQ(LANGUAGES[1], (std::pair<std::string, std::string>{"en", "English"}));
    // Italian is expected as the current language when the test starts.
    EXPECT_EQ(current_language(), "it");

    struct Caso {
        const char* codice;
        const char* attesa;
        const char* connetti;
    };
    // "xx", "EN" and "" fall back to "it" even right after "en", so an unknown code resets the
    // language rather than keeping the previous one, and codes are compared with case.
    const Caso casi[] = {
        {"en", "en", "Connect"},  {"it", "it", "Connetti"}, {"en", "en", "Connect"},
        {"xx", "it", "Connetti"}, {"EN", "it", "Connetti"}, {"", "it", "Connetti"},
    };
    for (const auto& c : casi) {
        set_language(c.codice);
        EXPECT_EQ(current_language(), c.attesa) << c.codice;
        EXPECT_EQ(t("Connetti"), c.connetti) << c.codice;
    }
}

TEST_F(Traduzioni, ValoriConNome) {
    struct Caso {
        const char* lingua;
        const char* testo;
        Valori valori;
        const char* atteso;
    };
    // Placeholders are filled on the text after translation. Doubled braces become single ones
    // only when values are given. A value is inserted once and not scanned again. A name with no
    // value, or a brace without its pair, stays as written.
    const Caso casi[] = {
        {"it", "Errore:\n{messaggio}", {{"messaggio", "disco pieno"}}, "Errore:\ndisco pieno"},
        {"en", "Errore:\n{messaggio}", {{"messaggio", "disk full"}}, "Error:\ndisk full"},
        // Segnaposto riempiti sulla traduzione, in ordine diverso dai valori.
        {"en",
         "{n} elemento/i selezionato/i in {percorso}",
         {{"percorso", "/var/www"}, {"n", "3"}},
         "3 selected item(s) in /var/www"},
        // Stesso segnaposto due volte; valore in più ignorato.
        {"it", "{n} di {n}", {{"n", "7"}, {"altro", "x"}}, "7 di 7"},
        // Graffe doppie = graffe letterali.
        {"it", "{{n}} vale {n}", {{"n", "5"}}, "{n} vale 5"},
        {"it", "a }} b {{", {{"n", "5"}}, "a } b {"},
        // Il valore non viene riesaminato.
        {"it", "{a}{b}", {{"a", "{b}"}, {"b", "2"}}, "{b}2"},
        // Senza valore il segnaposto resta visibile, e le graffe spaiate restano.
        {"it", "{n} in {percorso}", {{"n", "1"}}, "1 in {percorso}"},
        {"it", "{ n} {n", {{"n", "1"}}, "{ n} {n"},
        // Senza valori il testo resta intatto, graffe doppie comprese.
        {"it", "{{x}} e {n}", {}, "{{x}} e {n}"},
        {"en", "Errore:\n{messaggio}", {}, "Error:\n{messaggio}"},
    };
    for (const auto& c : casi) {
        set_language(c.lingua);
        EXPECT_EQ(t(c.testo, c.valori), c.atteso) << c.testo;
    }
    // With no values the translation comes back with its placeholders still visible.
    set_language("en");
    EXPECT_EQ(t("{n} elemento/i selezionato/i in {percorso}"),
              "{n} selected item(s) in {percorso}");
}
