#include "compare/camminatori_remoti.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "base/i18n.h"
#include "base/impronte.h"
#include "base/in_parallelo.h"
#include "base/percorsi.h"
#include "base/quotatura.h"
#include "base/utf8.h"
#include "compare/camminatori.h"
#include "compare/esclusioni.h"
#include "sessions/ssh_modulo.h"

namespace ormeggio {

namespace {

// find e cd prenderebbero per un'opzione un percorso che comincia con "-".
std::string per_comando(const std::string& percorso) {
    return !percorso.empty() && percorso.front() == '-' ? "./" + percorso : percorso;
}

std::optional<uint64_t> intero(std::string_view s) {
    constexpr std::string_view SPAZI = " \t\v\f\r";
    size_t inizio = s.find_first_not_of(SPAZI);
    if (inizio == std::string_view::npos) return std::nullopt;
    s = s.substr(inizio, s.find_last_not_of(SPAZI) - inizio + 1);
    if (s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.size() > 19) return std::nullopt;
    uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
}

// Cartella per cartella con una pila, non con la ricorsione: un server che mostra
// cartelle annidate senza fine trova il limite di profondità, non la fine dello stack.
void visita_sftp(ssh::Sftp& sftp, const std::string& partenza, const Modelli& modelli,
                 MappaDimensioni& mappa, MappaTempi* tempi) {
    struct Passo {
        std::string cartella, prefisso;
        size_t profondita;
    };
    std::vector<Passo> pila{{partenza, "", 0}};
    while (!pila.empty()) {
        Passo passo = std::move(pila.back());
        pila.pop_back();
        for (const auto& voce : sftp.elenca(passo.cartella)) {
            std::string relativo =
                passo.prefisso.empty() ? voce.nome : passo.prefisso + "/" + voce.nome;
            if (escluso(relativo, modelli)) continue;
            if (voce.e_cartella()) {
                if (passo.profondita >= ssh::PROFONDITA_MASSIMA)
                    throw ssh::Errore(passo.cartella + ": " +
                                      t("più di {n} livelli di cartelle",
                                        {{"n", std::to_string(ssh::PROFONDITA_MASSIMA)}}));
                pila.push_back({unisci(passo.cartella, voce.nome), std::move(relativo),
                                passo.profondita + 1});
            } else {
                if (tempi) tempi->insert_or_assign(relativo, voce.modificato);
                mappa.insert_or_assign(std::move(relativo), voce.dimensione);
            }
        }
    }
}

std::string testo_avanzamento(size_t fatti, size_t totale) {
    return t("Confronto il contenuto: {fatti}/{totale}",
             {{"fatti", std::to_string(fatti)}, {"totale", std::to_string(totale)}});
}

// L'impronta di una riga di md5sum se la riga è quella del file "./" + relativo.
// md5sum mette "\" in testa alla riga di un nome con "\", a capo o ritorno a
// capo, e li scrive come "\\", "\n" e "\r".
std::optional<std::string> impronta_md5sum(std::string_view riga, std::string_view relativo) {
    const bool con_escape = !riga.empty() && riga.front() == '\\';
    if (con_escape) riga.remove_prefix(1);
    if (riga.size() < 34 || riga.substr(32, 2) != "  ") return std::nullopt;
    std::string_view impronta = riga.substr(0, 32), nome = riga.substr(34);
    if (impronta.find_first_not_of("0123456789abcdef") != std::string_view::npos)
        return std::nullopt;
    std::string atteso = "./";
    atteso += relativo;
    if (con_escape) {
        std::string senza;
        for (size_t i = 0; i < nome.size(); ++i) {
            if (nome[i] != '\\') {
                senza += nome[i];
                continue;
            }
            constexpr std::string_view CODICI = "\\nr", CARATTERI = "\\\n\r";
            size_t k = ++i < nome.size() ? CODICI.find(nome[i]) : std::string_view::npos;
            if (k == std::string_view::npos) return std::nullopt;
            senza += CARATTERI[k];
        }
        if (senza != atteso) return std::nullopt;
    } else if (nome != atteso) {
        return std::nullopt;
    }
    return std::string(impronta);
}

}  // namespace

std::pair<std::optional<MappaDimensioni>, std::optional<std::string>> _cammina_remoto_find(
    const Esegui& esegui, const std::string& percorso_base, MappaTempi* tempi) {
    // -H segue solo il punto di partenza (corrente -> rilasci/7), mai i
    // collegamenti sotto di esso. Record chiusi da NUL, che nessun nome contiene:
    // un nome con un a capo non può fingersi un'altra riga "dimensione\tpercorso".
    const std::string comando =
        "find -H " + q(per_comando(percorso_base)) + " -type f -printf '%s\\t" +
        (tempi ? "%T@\\t" : "") + "%P\\0'";
    auto [uscita, errore] = esegui(comando, TIMEOUT_ALBERO_SECONDI);
    if (errore) return {std::nullopt, std::move(errore)};

    MappaDimensioni mappa;
    std::string_view resto = uscita;
    while (!resto.empty()) {
        size_t fine = resto.find('\0');
        std::string_view record = resto.substr(0, fine);
        resto = fine == std::string_view::npos ? std::string_view() : resto.substr(fine + 1);
        size_t tab = record.find('\t');
        if (tab == std::string_view::npos || tab + 1 == record.size()) continue;
        auto dimensione = intero(record.substr(0, tab));
        std::optional<uint64_t> modifica;
        if (tempi) {
            // "%T@": secondi, un punto, la frazione; contano i secondi.
            const size_t dopo = record.find('\t', tab + 1);
            if (dopo == std::string_view::npos || dopo + 1 == record.size()) continue;
            const std::string_view t0 = record.substr(tab + 1, dopo - tab - 1);
            modifica = intero(t0.substr(0, t0.find('.')));
            record.remove_prefix(dopo - tab);
        }
        // Un percorso che esce dalla cartella (o che find non può stampare) è una
        // risposta falsa: niente scaricamento verso "../../.bashrc".
        if (!dimensione || !relativo_valido(record.substr(tab + 1)))
            return {std::nullopt, t("uscita di find non interpretabile: {riga}",
                                    {{"riga", std::string(primi_caratteri_utf8(record, 120))}})};
        // Una modifica che non si legge (prima del 1970) resta ignota: nessun controllo.
        if (tempi && modifica)
            tempi->insert_or_assign(std::string(record.substr(tab + 1)),
                                    static_cast<int64_t>(*modifica));
        mappa.insert_or_assign(std::string(record.substr(tab + 1)), *dimensione);
    }
    return {std::move(mappa), std::nullopt};
}

MappaDimensioni _cammina_remoto_sftp(ssh::Sftp& sftp, const std::string& percorso_base,
                                     const Modelli& modelli, MappaTempi* tempi) {
    MappaDimensioni mappa;
    visita_sftp(sftp, percorso_base, modelli, mappa, tempi);
    return mappa;
}

std::pair<MappaDimensioni, std::vector<Avviso>> cammina_remoto(ssh::Sftp& sftp,
                                                               const std::string& percorso_base,
                                                               const Modelli& modelli,
                                                               const Esegui& esegui,
                                                               const Avanzamento& avanzamento,
                                                               MappaTempi* tempi) {
    const Avanzamento& avanza = avanzamento ? avanzamento : Avanzamento(_niente);
    std::vector<std::string> motivi;
    auto fatto = [&](size_t n) { avanza(t("{n} file sul server.", {{"n", std::to_string(n)}})); };

    if (esegui) {
        avanza(t("Leggo l'albero sul server…"));
        auto [mappa, errore] = _cammina_remoto_find(esegui, percorso_base, tempi);
        if (mappa) {
            if (!modelli.empty())
                std::erase_if(*mappa,
                              [&](const auto& voce) { return escluso(voce.first, modelli); });
            fatto(mappa->size());
            return {std::move(*mappa), {}};
        }
        motivi.push_back("find: " + *errore);
    }

    avanza(t("Leggo l'albero sul server via SFTP…"));
    try {
        if (tempi) tempi->clear();
        MappaDimensioni mappa = _cammina_remoto_sftp(sftp, percorso_base, modelli, tempi);
        fatto(mappa.size());
        return {std::move(mappa), {}};
    } catch (const std::exception& e) {
        motivi.push_back(std::string("SFTP: ") + e.what());
    }

    std::string elenco;
    for (const auto& m : motivi) elenco += (elenco.empty() ? "" : "; ") + m;
    throw ErroreRemoto(t("Non riesco a leggere {percorso} sul server ({motivi})",
                         {{"percorso", utf8_valido(percorso_base)}, {"motivi", elenco}}));
}

std::string hash_remoto(ssh::Sftp& sftp, const std::string& percorso_base,
                        std::string_view percorso_relativo) {
    auto file = sftp.apri_lettura(unisci(percorso_base, percorso_relativo));
    return impronta_a_blocchi(
        libcrypto(), Algoritmo::md5,
        [&file](char* blocco, size_t misura) { return file->leggi(blocco, misura); },
        DIMENSIONE_BLOCCO_HASH);
}

MappaHash hash_remoti(ssh::Sftp& sftp, const std::string& percorso_base,
                      const std::vector<std::string>& percorsi_relativi, const Esegui& esegui,
                      const Avanzamento& avanzamento) {
    if (percorsi_relativi.empty()) return {};
    const Avanzamento& avanza = avanzamento ? avanzamento : Avanzamento(_niente);
    if (esegui) return _hash_remoti_md5sum(esegui, percorso_base, percorsi_relativi, avanza);
    MappaHash mappa;
    const size_t totale = percorsi_relativi.size();
    for (size_t i = 0; i < totale; ++i) {
        avanza(testo_avanzamento(i + 1, totale));
        mappa.insert_or_assign(percorsi_relativi[i],
                               hash_remoto(sftp, percorso_base, percorsi_relativi[i]));
    }
    return mappa;
}

MappaHash _hash_remoti_md5sum(const Esegui& esegui, const std::string& percorso_base,
                              const std::vector<std::string>& percorsi_relativi,
                              const Avanzamento& avanzamento) {
    // Ogni gruppo resta un md5sum di al più FILE_PER_COMANDO_MD5 file, ma molti
    // gruppi viaggiano in un comando (sotto il limite di un argomento sul server)
    // e alcuni comandi insieme: con un server lontano duecento comandi in fila
    // sono quaranta secondi. Una riga di separazione fra i gruppi, che md5sum non
    // può stampare (le sue righe cominciano con l'impronta), dice dove finisce ognuno.
    constexpr size_t MISURA_COMANDO = 90 * 1024;
    constexpr size_t COMANDI_INSIEME = 4;
    constexpr std::string_view SEPARATORE = "::ormeggio-gruppo::";
    const size_t totale = percorsi_relativi.size();
    struct Comando {
        size_t da, a;  // file [da, a)
        std::string testo;
    };
    std::vector<Comando> comandi;
    // Il codice del primo md5sum fallito esce dal comando, con il suo messaggio.
    const std::string testa = "cd " + q(per_comando(percorso_base)) + " || exit 1; s=0";
    for (size_t inizio = 0; inizio < totale;) {
        Comando c{inizio, inizio, testa};
        while (c.a < totale && (c.a == inizio || c.testo.size() < MISURA_COMANDO)) {
            const size_t fine = std::min(c.a + FILE_PER_COMANDO_MD5, totale);
            // "./": un file di nome "-" è un file, non lo standard input di md5sum.
            c.testo += "; md5sum --";
            for (size_t i = c.a; i < fine; ++i) c.testo += " " + q("./" + percorsi_relativi[i]);
            c.testo += " || s=$?; echo " + std::string(SEPARATORE);
            c.a = fine;
        }
        c.testo += "; exit $s";
        inizio = c.a;
        comandi.push_back(std::move(c));
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> uscite(comandi.size());
    std::atomic<size_t> fatti{0};
    auto esegui_uno = [&](size_t k) {
        uscite[k] = esegui(in_shell(comandi[k].testo), TIMEOUT_MD5_SECONDI);
        const size_t n = fatti += comandi[k].a - comandi[k].da;
        if (avanzamento) avanzamento(testo_avanzamento(n, totale));
    };
    in_parallelo(comandi.size(), COMANDI_INSIEME, esegui_uno);
    MappaHash mappa;
    std::vector<std::string_view> righe;
    for (size_t k = 0; k < comandi.size(); ++k) {
        const auto& [uscita, errore] = uscite[k];
        if (errore)
            throw ErroreRemoto(
                t("Non riesco a confrontare il contenuto dei file sul server ({errore})",
                  {{"errore", *errore}}));
        // Una riga per file del gruppo, nell'ordine chiesto; altrimenti il gruppo
        // resta senza impronte (un md5sum che non protegge gli a capo ne stamperebbe di più).
        size_t inizio = comandi[k].da;
        righe.clear();
        auto chiudi_gruppo = [&] {
            const size_t fine = std::min(inizio + FILE_PER_COMANDO_MD5, comandi[k].a);
            if (righe.size() == fine - inizio)
                for (size_t i = inizio; i < fine; ++i)
                    if (auto impronta = impronta_md5sum(righe[i - inizio], percorsi_relativi[i]))
                        mappa.insert_or_assign(percorsi_relativi[i], std::move(*impronta));
            righe.clear();
            inizio = fine;
        };
        for (size_t da = 0; da < uscita.size() && inizio < comandi[k].a;) {
            size_t a_capo = std::min(uscita.find('\n', da), uscita.size());
            std::string_view riga = std::string_view(uscita).substr(da, a_capo - da);
            da = a_capo + 1;
            if (riga == SEPARATORE)
                chiudi_gruppo();
            else
                righe.push_back(riga);
        }
        // L'ultimo gruppo senza separatore (un comando interrotto) vale lo stesso
        // solo se ha esattamente le sue righe.
        if (inizio < comandi[k].a && !righe.empty()) chiudi_gruppo();
    }
    size_t mancanti = 0;
    const std::string* primo = nullptr;
    for (const auto& p : percorsi_relativi) {
        if (mappa.count(p)) continue;
        if (!primo) primo = &p;
        ++mancanti;
    }
    if (mancanti)
        throw ErroreRemoto(t("{n} file non confrontati sul server (il primo: {primo})",
                             {{"n", std::to_string(mancanti)}, {"primo", utf8_valido(*primo)}}));
    return mappa;
}

}  // namespace ormeggio
