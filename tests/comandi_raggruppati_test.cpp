// etichetta: ssh
// Passi di shell raggruppati in pochi script con sudo, contro il server di prova
// (sullo stesso computer: le prove guardano i segni lasciati dai passi).
#include "remote/comandi_raggruppati.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/i18n.h"
#include "base/quotatura.h"
#include "supporto/supporto.h"

using namespace ormeggio;
using prove::fatto_ssh;
namespace fs = std::filesystem;

namespace {

// Un passo di circa 40 KiB: due stanno in uno script, il terzo ne apre un altro.
// Stampa il numero del processo della shell, lo stesso per i passi di uno script.
std::string passo_grande(const std::string& dopo) {
    return ": '" + std::string(40 * 1024, 'x') + "'; echo $$; " + dopo;
}

class RaggruppatiTest : public ::testing::Test {
  protected:
    prove::CasaTemporanea casa;  // il registro dei comandi
    std::shared_ptr<ssh::Connessione> conn =
        ssh::Connessione::connetti(prove::parametri_server_prova());
    Remoto remoto{conn, conn->apri_sftp(), fatto_ssh("PASSWORD")};
    std::string segni = prove::cartella_temporanea("raggruppati");

    std::string segno(int i) const { return segni + "/passo-" + std::to_string(i); }
    std::string tocca(int i) const { return "touch " + q(segno(i)); }
};

// La shell di uno script, dalla prima riga dell'uscita del passo.
std::string shell_di(const EsitoPasso& e) {
    return e.uscita.substr(0, e.uscita.find('\n'));
}

}  // namespace

// Sei passi grandi: tre script, due passi ciascuno, ognuno con la sua uscita e il
// suo codice, nell'ordine dato.
TEST_F(RaggruppatiTest, DivisiInScriptSottoLaMisura) {
    std::vector<std::string> passi;
    for (int i = 0; i < 6; ++i)
        passi.push_back(passo_grande("id -un; echo passo " + std::to_string(i) + "; (exit " +
                                     std::to_string(i) + ")"));
    for (bool in_ordine : {false, true}) {
        auto esiti = esegui_raggruppati(remoto, passi, "", std::nullopt, 0, in_ordine);
        ASSERT_EQ(esiti.size(), passi.size());
        std::set<std::string> shell;
        for (int i = 0; i < 6; ++i) {
            const auto& e = esiti[i];
            // Con in_ordine il primo script ha un passo fallito (il secondo esce con 1).
            if (in_ordine && i >= 2) {
                EXPECT_EQ(e.errore, t("non eseguito dopo un errore")) << i;
                continue;
            }
            ASSERT_FALSE(e.errore) << i << ": " << *e.errore;
            EXPECT_EQ(e.codice, i) << i;
            EXPECT_EQ(e.uscita.substr(e.uscita.find('\n') + 1),
                      "root\npasso " + std::to_string(i) + "\n")
                << i;
            shell.insert(shell_di(e));
            if (i % 2 == 1) EXPECT_EQ(shell_di(e), shell_di(esiti[i - 1])) << i;
        }
        EXPECT_EQ(shell.size(), in_ordine ? 1u : 3u);
    }
    // Passi piccoli: uno script solo.
    std::vector<std::string> piccoli(50, "echo $$");
    auto esiti = esegui_raggruppati(remoto, piccoli);
    std::set<std::string> shell;
    for (const auto& e : esiti) shell.insert(e.uscita);
    EXPECT_EQ(shell.size(), 1u);
}

// Un passo fallito nel primo di due script: con in_ordine il secondo script non
// parte; i passi dopo quello fallito nello stesso script girano comunque. Senza
// in_ordine gli script non dipendono l'uno dall'altro.
TEST_F(RaggruppatiTest, PassoFallitoNelPrimoScript) {
    const std::vector<std::string> passi = {
        passo_grande(tocca(0) + "; false"),
        passo_grande(tocca(1)),
        passo_grande(tocca(2)),
        passo_grande(tocca(3)),
    };
    struct Caso {
        bool in_ordine, primo_fallisce;
        std::vector<bool> segni_attesi;
    } casi[] = {
        {true, true, {true, true, false, false}},
        {false, true, {true, true, true, true}},
        {true, false, {true, true, true, true}},
    };
    for (const auto& c : casi) {
        fs::remove_all(segni);
        fs::create_directory(segni);
        auto da_fare = passi;
        if (!c.primo_fallisce) da_fare[0] = passo_grande(tocca(0));
        auto esiti = esegui_raggruppati(remoto, da_fare, "", std::nullopt, 0, c.in_ordine);
        ASSERT_EQ(esiti.size(), 4u);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(fs::exists(segno(i)), c.segni_attesi[i])
                << "passo " << i << ", in_ordine " << c.in_ordine;
            if (c.segni_attesi[i])
                EXPECT_FALSE(esiti[i].errore) << i << ": " << *esiti[i].errore;
            else
                EXPECT_EQ(esiti[i].errore, t("non eseguito dopo un errore")) << i;
        }
        EXPECT_EQ(esiti[0].codice, c.primo_fallisce ? 1 : 0);
        EXPECT_EQ(esiti[1].codice, 0);
    }
}
