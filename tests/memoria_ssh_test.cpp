// etichetta: ssh
// Un comando o una cartella ostili costano al più qualche centinaio di MiB e li
// restituiscono: un comando che scrive senza fine (con un canale suo e attraverso
// l'agente), un elenco senza fine con find e con SFTP, un elenco di find valido ma
// con più voci di quante un elenco ne accetta.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>

#include "remote/remoto.h"
#include "sessions/ssh/ssh.h"
#include "supporto/memoria.h"
#include "supporto/supporto.h"

using namespace ormeggio;
using prove::fatto_ssh;

namespace {

std::shared_ptr<Remoto> remoto(const std::string& utente, const std::string& password,
                               std::optional<std::string> sudo) {
    auto c = ssh::Connessione::connetti(prove::parametri_server_prova(utente, password));
    return std::make_shared<Remoto>(c, c->apri_sftp(), std::move(sudo));
}

}  // namespace

TEST(MemoriaSsh, UnComandoOUnElencoOstiliCostanoPocoERestituiscono) {
    prove::CasaTemporanea casa;
    auto vero = remoto(fatto_ssh("UTENTE"), fatto_ssh("PASSWORD"), std::nullopt);
    auto con_sudo = remoto(fatto_ssh("UTENTE"), fatto_ssh("PASSWORD"), fatto_ssh("PASSWORD"));
    auto ostile = remoto(fatto_ssh("UTENTE_OSTILE"), fatto_ssh("PASSWORD_OSTILE"), std::nullopt);
    // L'agente parte prima della misura: la sua partenza non è il caso.
    ASSERT_TRUE(con_sudo->agente());
    struct Caso {
        const char* nome;
        std::function<TestoErrore()> azione;
        const char* nel_messaggio;
    } casi[] = {
        {"uscita senza fine", [&] { return vero->_esegui_grezzo("yes", false, 0, {}).errore; },
         "larger than"},
        {"uscita senza fine dall'agente",
         [&] { return con_sudo->_esegui_grezzo("yes", true, 0, {}).errore; }, "larger than"},
        {"elenco senza fine (find e SFTP)", [&] { return ostile->_elenco("/x/senza-fine").second; },
         "entries"},
        {"albero senza fine", [&] { return ostile->elenco_albero("/x/senza-fine").second; },
         "larger than"},
        {"elenco valido con troppe voci",
         [&] { return ostile->_elenco("/x/senza-fine-molte-voci").second; }, "1000000"},
        {"albero valido con troppe voci",
         [&] { return ostile->elenco_albero("/x/molte-voci").second; }, "1000000"},
    };
    constexpr long MIB = 1024;
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        const long base = prove::memoria_kib("VmRSS");
        prove::azzera_picco_memoria();
        const auto inizio = std::chrono::steady_clock::now();
        const TestoErrore errore = c.azione();
        const long picco = prove::memoria_kib("VmHWM") - base;
        const long dopo = prove::memoria_kib("VmRSS") - base;
        std::cout << c.nome << ": picco +" << picco / MIB << " MiB, dopo +" << dopo / MIB
                  << " MiB, "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - inizio)
                         .count()
                  << " ms\n";
        ASSERT_TRUE(errore);
        EXPECT_NE(errore->find(c.nel_messaggio), std::string::npos) << *errore;
        EXPECT_LT(picco, 600 * MIB);
        EXPECT_LT(dopo, 100 * MIB);
    }
    // La connessione serve ancora, anche quella dell'agente.
    EXPECT_EQ(con_sudo->_esegui_grezzo("echo ancora", true, 0, {}).uscita, "ancora\n");
    EXPECT_EQ(vero->_esegui_grezzo("echo ancora", false, 0, {}).uscita, "ancora\n");
}
