#include "remote/eliminazione.h"

#include <stdexcept>

#include "base/i18n.h"
#include "base/percorsi.h"
#include "base/utf8.h"

namespace ormeggio::eliminazione {

namespace {

// Il contenuto di una cartella: i file tutti insieme in volo (una cartella di
// migliaia di file non costa un giro di andata e ritorno ciascuno), le
// sottocartelle una per una, poi la cartella vuota. Una pila invece della
// ricorsione, con un limite di profondità: un server che mostra cartelle annidate
// senza fine non esaurisce lo stack.
// Con un lavoro si contano le voci tolte e l'annullamento ferma fra un gruppo e
// l'altro: ciò che è tolto resta tolto, il resto resta com'era.
constexpr size_t FILE_PER_GRUPPO = 256;

void svuota_e_togli(ssh::Sftp& sftp, const std::string& partenza, Lavoro* lavoro) {
    struct Passo {
        std::string cartella;
        size_t profondita;
        bool svuotata;  // già elencata: resta da togliere
    };
    std::vector<Passo> pila{{partenza, 0, false}};
    while (!pila.empty()) {
        Lavoro::controlla(lavoro);
        if (pila.back().svuotata) {
            sftp.rimuovi_cartella(pila.back().cartella);
            if (lavoro) lavoro->fatto(1);
            pila.pop_back();
            continue;
        }
        if (lavoro) lavoro->corrente(pila.back().cartella);
        pila.back().svuotata = true;
        const std::string cartella = pila.back().cartella;
        const size_t profondita = pila.back().profondita;
        std::vector<std::string> file, cartelle;
        for (const auto& v : sftp.elenca(cartella)) {
            std::string p = unisci(cartella, v.nome);
            (v.e_cartella() ? cartelle : file).push_back(std::move(p));
        }
        if (!cartelle.empty() && profondita >= ssh::PROFONDITA_MASSIMA)
            throw ssh::Errore(cartella + ": " +
                              t("più di {n} livelli di cartelle",
                                {{"n", std::to_string(ssh::PROFONDITA_MASSIMA)}}));
        for (size_t da = 0; da < file.size(); da += FILE_PER_GRUPPO) {
            Lavoro::controlla(lavoro);
            const size_t a = std::min(file.size(), da + FILE_PER_GRUPPO);
            auto esiti = sftp.rimuovi_molti(std::vector<std::string>(
                file.begin() + static_cast<long>(da), file.begin() + static_cast<long>(a)));
            for (size_t i = 0; i < esiti.size(); ++i)
                if (esiti[i]) throw ssh::Errore(*esiti[i]);
            if (lavoro) lavoro->fatto(a - da);
        }
        for (auto it = cartelle.rbegin(); it != cartelle.rend(); ++it)
            pila.push_back({std::move(*it), profondita + 1, false});
    }
}

}  // namespace

void _elimina_uno_sftp(Remoto& r, const std::string& percorso, Lavoro* lavoro) {
    if (!r.sftp) throw std::runtime_error(t("canale SFTP non aperto"));
    if (r.sftp->lstat(percorso).e_cartella()) {
        svuota_e_togli(*r.sftp, percorso, lavoro);
        return;
    }
    r.sftp->rimuovi(percorso);
    if (lavoro) lavoro->fatto(1);
}

namespace {

// Prima il canale SFTP, con i diritti dell'utente; ciò che resta passa in una
// richiesta sola all'agente (con sudo se c'è), che non segue collegamenti di
// altri account e toglie solo voci raggiunte per una strada controllata.
std::vector<std::string> sftp_poi_agente(Remoto& r, const std::vector<std::string>& percorsi,
                                         const std::vector<bool>& cartelle, Lavoro* lavoro) {
    std::vector<std::string> restano, errori_sftp;
    std::vector<bool> tipi_restano;
    for (size_t i = 0; i < percorsi.size(); ++i) {
        const std::string& p = percorsi[i];
        std::string errore_sftp;
        try {
            _elimina_uno_sftp(r, p, lavoro);
            continue;
        } catch (const Annullato&) {
            return {};
        } catch (const std::exception& e) {
            errore_sftp = e.what();
        } catch (...) {
        }
        if (errore_sftp.empty()) errore_sftp = t("errore SFTP senza descrizione");
        restano.push_back(p);
        errori_sftp.push_back(std::move(errore_sftp));
        if (i < cartelle.size()) tipi_restano.push_back(cartelle[i]);
    }
    std::vector<std::string> errori;
    auto esiti = r.elimina_molti(restano,
                                 tipi_restano.size() == restano.size() ? tipi_restano
                                                                       : std::vector<bool>{},
                                 lavoro);
    for (size_t i = 0; i < restano.size(); ++i)
        if (esiti[i])
            errori.push_back(utf8_valido(restano[i]) + ": " + utf8_valido(errori_sftp[i]) + " / " +
                             *esiti[i]);
    return errori;
}

}  // namespace

std::vector<std::string> elimina(Remoto& r, const std::vector<std::string>& percorsi,
                                 const std::vector<bool>& cartelle, Lavoro* lavoro) {
    if (!lavoro) return sftp_poi_agente(r, percorsi, cartelle, nullptr);
    const uint64_t totale = r.conta_voci(percorsi, false).value_or(0);
    lavoro->aggiungi(totale);
    auto errori = sftp_poi_agente(r, percorsi, cartelle, lavoro);
    // Annullato: i contatori sono indietro di ciò che il server ha fatto
    // nell'ultimo istante; quante voci restano lo dice un conto nuovo.
    if (lavoro->annullato() && totale)
        if (auto resto = r.conta_voci(percorsi, false); resto && *resto <= totale)
            lavoro->file_fatti = totale - *resto;
    return errori;
}

}  // namespace ormeggio::eliminazione
