#pragma once
// Le prove dell'agente con sudo in un sito che un altro account del server può
// scrivere: il sito dell'"utente del sito" (l'account che l'attacco controlla),
// accanto file di root che nessun passo deve toccare, e le richieste all'agente
// come viaggiano sul filo.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/quotatura.h"
#include "remote/agente.h"
#include "supporto/sessione_trasferimenti.h"
#include "supporto/supporto.h"

namespace prove {

// "<dispositivo>:<inode>:<tipo>" di una voce, come la scrive l'elenco.
inline std::string identita(const std::string& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return "0:0:o";
    const char t = S_ISDIR(st.st_mode) ? 'd' : S_ISREG(st.st_mode) ? 'f' : S_ISLNK(st.st_mode) ? 'l' : 'o';
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + t;
}

struct RispostaPassi {
    std::vector<ormeggio::RecordAgente> record;
    std::string errori;
    std::optional<int> codice;
    std::string guasto;
    // Il primo record della voce i, o un record vuoto.
    ormeggio::RecordAgente di(size_t i) const {
        for (const auto& r : record)
            if (r.indice == i) return r;
        return {};
    }
    // Tutti i record, per i messaggi delle prove.
    std::string testo() const {
        std::string s;
        for (const auto& r : record) s += std::to_string(r.indice) + " " + r.passo + " " + r.testo + "\n";
        return s + errori + guasto;
    }
};

inline RispostaPassi chiedi(Sessione& s, const std::vector<std::string>& argomenti, double timeout = 0) {
    auto r = s.remoto->chiedi_agente(argomenti, argomenti.front(), std::nullopt, timeout);
    return {ormeggio::record_agente(r.uscita), r.errori, r.codice, r.guasto.value_or("")};
}

class PassiSicuri : public ::testing::Test {
  protected:
    CasaTemporanea casa;
    std::string radice, sito, segreto, cartella_root, locale, privata;
    std::string utente_sito = fatto_ssh("UTENTE_SENZA_SUDO");
    void SetUp() override {
        radice = "/srv/ormeggio-agente-" + std::to_string(::getpid()) + "-" +
                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
        sito = radice + "/sito";
        segreto = radice + "/segreto";
        cartella_root = radice + "/di-root";
        // La cartella privata dell'utente SSH sul server (le copie di preleva).
        privata = radice + "/privata";
        locale = cartella_temporanea("agente");
        std::filesystem::create_directories(sito);
        std::filesystem::create_directories(cartella_root + "/cache");
        std::filesystem::create_directories(privata);
        scrivi_file(segreto, "solo root\n");
        scrivi_file(cartella_root + "/cache/dentro", "tieni\n");
        sh("chmod 755 " + ormeggio::q(radice) + " && chmod 600 " + ormeggio::q(segreto) +
           " && chown -R " + ormeggio::q(utente_sito) + ": " + ormeggio::q(sito) + " && chmod 777 " +
           ormeggio::q(sito) + " && chown " + ormeggio::q(fatto_ssh("UTENTE")) + ": " +
           ormeggio::q(privata) + " && chmod 700 " + ormeggio::q(privata));
    }
    void TearDown() override {
        std::filesystem::remove_all(radice);
        std::filesystem::remove_all(locale);
    }
    // Un collegamento che appartiene all'utente del sito.
    void pianta(const std::string& bersaglio, const std::string& nome) {
        std::filesystem::remove_all(nome);
        std::filesystem::create_symlink(bersaglio, nome);
        sh("chown -h " + ormeggio::q(utente_sito) + ": " + ormeggio::q(nome));
    }
    // Un comando di shell eseguito come l'utente del sito.
    void come_sito(const std::string& comando) {
        sh("sudo -u " + ormeggio::q(utente_sito) + " sh -c " + ormeggio::q(comando));
    }
    void segreto_intatto() {
        EXPECT_EQ(leggi_file(segreto), "solo root\n");
        EXPECT_EQ(attributi(segreto), "root:root 600\n");
        EXPECT_EQ(leggi_file(cartella_root + "/cache/dentro"), "tieni\n");
        EXPECT_EQ(attributi(cartella_root), "root:root 755\n");
    }
};

}  // namespace prove
