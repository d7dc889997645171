// Banco del lavoro di tutti i giorni su un sito di root: analisi, scelta delle
// differenze e trasferimento, nei due versi, contro rsync -rc con sudo rsync sul
// server attraverso una connessione master già aperta (la password a sudo da un
// file askpass). Guida i motori, non la finestra: gli stessi passi che la
// finestra del confronto fa con "Analizza" e "Carica/Scarica selezionati".
// Un sito di 3000 file in 100 cartelle root:www-data 2750/640; in locale 45
// differenze sparse su una quarantina di cartelle (dimensioni diverse, stessa
// dimensione e contenuto diverso, file nuovi, una cartella nuova); nell'altro
// verso 25 file cambiati sul server.
// Uso: scripts/bench lavoro [giri] (diretto e attraverso il relè).
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/quotatura.h"
#include "browser/analisi.h"
#include "browser/caricamento.h"
#include "browser/scaricamento.h"
#include "remote/registro.h"
#include "supporto/supporto.h"

#include "banco.h"

using namespace ormeggio;
using banco::cronometra;
using banco::mediana;
using banco::shell;
namespace fs = std::filesystem;

namespace {

constexpr int CARTELLE = 100, FILE_PER_CARTELLA = 30;

std::string rel(int c, int i) {
    return "d" + std::to_string(c) + "/f" + std::to_string(i) + ".php";
}

std::string testo(int c, int i) {
    return "<?php // file " + std::to_string(c * 1000 + i) + "\n" + std::string(200 + i, 'x') + "\n";
}

// Le differenze dell'upload: 15 dimensioni diverse, 15 stessa dimensione, 10
// file nuovi, una cartella nuova con 5 file, su cartelle diverse.
void differenze_locali(const std::string& locale) {
    for (int k = 0; k < 15; ++k) prove::scrivi_file(locale + "/" + rel(k * 2, 1), testo(k * 2, 1) + "più\n");
    for (int k = 0; k < 15; ++k) {
        std::string s = testo(k * 2 + 1, 2);
        s[3] = 'X';
        prove::scrivi_file(locale + "/" + rel(k * 2 + 1, 2), s);
    }
    for (int k = 0; k < 10; ++k) prove::scrivi_file(locale + "/" + rel(40 + k * 5, 100), "nuovo\n");
    fs::create_directories(locale + "/nuova");
    for (int k = 0; k < 5; ++k) prove::scrivi_file(locale + "/nuova/n" + std::to_string(k), "n\n");
}

void riporta_locale(const std::string& locale) {
    for (int k = 0; k < 15; ++k) prove::scrivi_file(locale + "/" + rel(k * 2, 1), testo(k * 2, 1));
    for (int k = 0; k < 15; ++k) prove::scrivi_file(locale + "/" + rel(k * 2 + 1, 2), testo(k * 2 + 1, 2));
    for (int k = 0; k < 10; ++k) fs::remove(locale + "/" + rel(40 + k * 5, 100));
    fs::remove_all(locale + "/nuova");
}

// Il sito sul server com'era: tolto ciò che l'upload ha aggiunto, rimesso il resto.
void riporta_sito(const std::string& sito) {
    for (int k = 0; k < 15; ++k) prove::scrivi_file(sito + "/" + rel(k * 2, 1), testo(k * 2, 1));
    for (int k = 0; k < 15; ++k) prove::scrivi_file(sito + "/" + rel(k * 2 + 1, 2), testo(k * 2 + 1, 2));
    for (int k = 0; k < 10; ++k) fs::remove(sito + "/" + rel(40 + k * 5, 100));
    fs::remove_all(sito + "/nuova");
    for (int k = 0; k < 25; ++k) prove::scrivi_file(sito + "/" + rel(k * 4 + 3, 5), testo(k * 4 + 3, 5));
    shell("chown -R root:www-data " + q(sito) + " && find " + q(sito) +
          " -type d -exec chmod 2750 {} + && find " + q(sito) + " -type f -exec chmod 640 {} +");
}

void cambia_sito(const std::string& sito) {
    for (int k = 0; k < 25; ++k)
        prove::scrivi_file(sito + "/" + rel(k * 4 + 3, 5), testo(k * 4 + 3, 5) + "cambiato\n");
    shell("find " + q(sito) + " -type f -exec chmod 640 {} + && chown -R root:www-data " + q(sito));
}

}  // namespace

int main(int argc, char** argv) {
    auto f = prove::fatti_ssh();
    if (f.empty()) {
        std::fprintf(stderr, "ORMEGGIO_SSH_FATTI non impostato (avviare con scripts/bench)\n");
        return 2;
    }
    const int giri = argc > 1 ? std::atoi(argv[1]) : 3;
    char casa[] = "/tmp/ormeggio-banco.XXXXXX";
    if (!::mkdtemp(casa)) return 2;
    ::setenv("HOME", casa, 1);
    const std::string lavoro = casa;
    const std::string locale = lavoro + "/sito";
    const std::string sito = "/srv/ormeggio-banco-lavoro";
    fs::remove_all(sito);
    banco::da_togliere().push_back(sito);
    for (int c = 0; c < CARTELLE; ++c) {
        fs::create_directories(locale + "/d" + std::to_string(c));
        fs::create_directories(sito + "/d" + std::to_string(c));
        for (int i = 0; i < FILE_PER_CARTELLA; ++i) {
            prove::scrivi_file(locale + "/" + rel(c, i), testo(c, i));
            prove::scrivi_file(sito + "/" + rel(c, i), testo(c, i));
        }
    }
    riporta_sito(sito);

    // Il pari: rsync con sudo rsync sul server, password da un file askpass
    // leggibile solo dall'utente SSH.
    const std::string askpass = f["CASA"] + "/.banco-askpass";
    prove::scrivi_file(askpass, "#!/bin/sh\necho " + q(f["PASSWORD"]) + "\n");
    shell("chown " + q(f["UTENTE"]) + ": " + q(askpass) + " && chmod 700 " + q(askpass));
    banco::da_togliere().push_back(askpass);
    const banco::MasterSsh m = banco::apri_master(f, lavoro);
    const std::string& dest = m.destinazione;
    const std::string rsync = "rsync -rc --rsync-path=" +
                              q("SUDO_ASKPASS=" + askpass + " sudo -A rsync") + " -e " +
                              q("ssh " + m.opzioni + " -p " + m.porta + " -o ControlPath=" + m.percorso);
    const std::string su = rsync + " " + q(locale + "/") + " " + q(dest + ":" + sito + "/") + " >/dev/null";
    const std::string su_prova = rsync + " -n " + q(locale + "/") + " " + q(dest + ":" + sito + "/") + " >/dev/null";
    const std::string giu = rsync + " " + q(dest + ":" + sito + "/") + " " + q(locale + "/") + " >/dev/null";

    // Noi: una sessione già aperta, con l'agente già partito, come la master del pari.
    auto conn = ssh::Connessione::connetti(prove::parametri_server_prova());
    auto remoto = std::make_shared<Remoto>(conn, conn->apri_sftp(), f["PASSWORD"]);
    Trasferimenti tr(remoto);
    remoto->esegui_lettura("true");

    auto analizza = [&](bool verso_remoto) {
        auto [differenze, avvisi] = analizza_cartelle(*remoto, locale, sito, {}, verso_remoto, {});
        std::vector<std::string> percorsi;
        for (const auto& d : differenze) percorsi.push_back(d.percorso);
        return percorsi;
    };
    size_t trovate_su = 0, trovate_giu = 0;
    std::vector<double> a_noi, a_rsync, su_noi, su_rsync, giu_noi, giu_rsync, su_senza;
    std::vector<std::string> lavori;
    // Analisi e caricamento come la finestra: con la guardia (ciò che l'analisi ha
    // visto, controllato prima di sostituire) e le versioni tenute per annullare,
    // o senza nessuna delle due (come prima che ci fossero), nello stesso giro.
    auto analizza_e_carica = [&](bool guardia) {
        auto [differenze, avvisi] = analizza_cartelle(*remoto, locale, sito, {}, true, {});
        std::vector<std::string> percorsi;
        std::map<std::string, Atteso> attesi;
        for (const auto& d : differenze) {
            percorsi.push_back(d.percorso);
            if (auto a = atteso_sul_server(d)) attesi.emplace(d.percorso, *a);
        }
        std::string lavoro_tenuto;
        auto esiti = guardia ? caricamento::carica_relativi(tr, percorsi, locale, sito, {}, &attesi,
                                                            &lavoro_tenuto)
                             : caricamento::carica_relativi(tr, percorsi, locale, sito, {});
        if (guardia) lavori.push_back(lavoro_tenuto);
        for (const auto& e : esiti)
            if (e.stato != "nuovo" && e.stato != "sovrascritto") {
                std::fprintf(stderr, "errore: %s %s\n", e.percorso.c_str(), e.errore.value_or("").c_str());
                std::exit(1);
            }
    };
    size_t comandi_su = 0;
    for (int g = 0; g < giri; ++g) {
        differenze_locali(locale);
        a_rsync.push_back(cronometra([&] { shell(su_prova); }));
        a_noi.push_back(cronometra([&] { trovate_su = analizza(true).size(); }));

        size_t righe_prima = 0;
        // L'ordine si alterna da un giro all'altro: nessuna delle due trova sempre
        // la cache del server più calda.
        for (int k = 0; k < 2; ++k) {
            const bool guardia = (g + k) % 2 == 0;
            if (k == 1) riporta_sito(sito);
            if (guardia) righe_prima = prove::righe_file(registro::FILE_REGISTRO()).size();
            (guardia ? su_noi : su_senza).push_back(cronometra([&] { analizza_e_carica(guardia); }));
        }
        auto righe = prove::righe_file(registro::FILE_REGISTRO());
        comandi_su = 0;
        // Dal caricamento con la guardia alla fine (l'altro, se viene dopo, conta anche lui).
        for (size_t i = righe_prima; i < righe.size(); ++i)
            if (righe[i].size() > 25 && righe[i][0] != ' ' && righe[i].compare(21, 4, "sudo") == 0)
                ++comandi_su;
        riporta_sito(sito);
        su_rsync.push_back(cronometra([&] { shell(su); }));
        riporta_sito(sito);
        riporta_locale(locale);

        cambia_sito(sito);
        giu_noi.push_back(cronometra([&] {
            auto percorsi = analizza(false);
            trovate_giu = percorsi.size();
            Scaricamento s(tr);
            auto errori = s.scarica_relativi(percorsi, sito, locale);
            if (!errori.empty()) {
                std::fprintf(stderr, "errore: %s\n", errori.front().c_str());
                std::exit(1);
            }
        }));
        riporta_locale(locale);
        for (int k = 0; k < 25; ++k) prove::scrivi_file(locale + "/" + rel(k * 4 + 3, 5), testo(k * 4 + 3, 5));
        giu_rsync.push_back(cronometra([&] { shell(giu); }));
        for (int k = 0; k < 25; ++k) prove::scrivi_file(locale + "/" + rel(k * 4 + 3, 5), testo(k * 4 + 3, 5));
        riporta_sito(sito);
    }
    const double an = mediana(a_noi), ar = mediana(a_rsync), sn = mediana(su_noi),
                 sr = mediana(su_rsync), gn = mediana(giu_noi), gr = mediana(giu_rsync);
    std::printf("analisi (%zu differenze): %.0f ms; rsync -rcn con sudo: %.0f ms (rapporto %.2f)\n",
                trovate_su, an * 1e3, ar * 1e3, an / ar);
    std::printf("analisi + caricamento: %.0f ms (%zu comandi con sudo); rsync -rc con sudo: %.0f ms "
                "(rapporto %.2f)\n",
                sn * 1e3, comandi_su, sr * 1e3, sn / sr);
    const double ss = mediana(su_senza);
    std::printf("analisi + caricamento senza guardia né versioni tenute: %.0f ms; con: %.0f ms "
                "(rapporto %.3f)\n",
                ss * 1e3, sn * 1e3, sn / ss);
    std::printf("analisi + scaricamento (%zu file): %.0f ms; rsync -rc con sudo dal server: %.0f ms "
                "(rapporto %.2f)\n",
                trovate_giu, gn * 1e3, gr * 1e3, gn / gr);
    // Le versioni tenute dal banco, sul server che è questa macchina.
    const std::string uid = prove::esegui_locale("id -u " + q(f["UTENTE"]) + " | tr -d '\\n'");
    for (const auto& l : lavori)
        if (!l.empty()) fs::remove_all("/var/lib/ormeggio/versioni/" + uid + "/" + l);
    conn->chiudi();
    shell("ssh -o ControlPath=" + m.percorso + " -O exit " + dest + " 2>/dev/null || true");
    fs::remove_all(sito);
    fs::remove(askpass);
    fs::remove_all(casa);
    banco::fine(0);
}
