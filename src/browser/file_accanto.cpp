/*
 * Uploads a local file as a new server file, with attributes derived from an existing original.
 * attributi picks the owner, group and mode. carica sends the file by SFTP to a temporary name in
 * the session's temporary folder. It then asks the agent to place it at the destination only if
 * nothing is there, and compares the agent's returned hash with the local one. The temporary name
 * is marked in use for the whole call. The private copy is removed unless the agent took it.
 */
#include "browser/file_accanto.h"

#include <cstdio>
#include <filesystem>

#include "base/i18n.h"
#include "base/percorsi.h"
#include "base/quotatura.h"
#include "base/utf8.h"
#include "browser/caricamento.h"
#include "remote/agente.h"

namespace ormeggio::file_accanto {

namespace {

// Accepts only a non-empty string of octal digits: "755" gives 7*64+5*8+5 = 493. Any other
// character gives nullopt.
std::optional<unsigned> ottale(const std::string& modo) {
    if (modo.empty()) return std::nullopt;
    unsigned r = 0;
    for (char c : modo) {
        if (c < '0' || c > '7') return std::nullopt;
        r = r * 8 + static_cast<unsigned>(c - '0');
    }
    return r;
}

}  // namespace

std::optional<Attributi> attributi(const std::optional<Attributi>& originale,
                                   const std::optional<Attributi>& cartella) {
    // Without owner, group and a parseable mode there are no attributes to copy, and nullopt is
    // returned.
    if (!originale || originale->proprietario.empty() || originale->gruppo.empty())
        return std::nullopt;
    const auto modo = ottale(originale->modo);
    if (!modo) return std::nullopt;
    unsigned nuovo = caricamento::_MASCHERA_FILE_NUOVO;
    if (auto da_cartella =
            caricamento::attributi_derivati(cartella, caricamento::_MASCHERA_FILE_NUOVO))
        nuovo = ottale(da_cartella->modo).value_or(nuovo);
    char buf[16];
    // The original mode is masked by the new-file mode: with a mask of 644, an original of 755
    // gives 0755 & 0644 = 0644, written as "644".
    std::snprintf(buf, sizeof buf, "%03o", *modo & nuovo);
    return Attributi{originale->proprietario, originale->gruppo, buf};
}

Esito carica(Trasferimenti& tr, const std::string& percorso_locale,
             const std::string& percorso_remoto, const Attributi& attributi) {
    Remoto& r = *tr.remoto;
    Esito es;
    es.percorso = utf8_valido(percorso_remoto);
    es.nuovo = true;
    es.attributi = attributi;
    es.stato = "errore";
    const std::string nome = Trasferimenti::nome_temporaneo(Trasferimenti::_PREFISSO_TEMPORANEO,
                                                            ultimo_componente(percorso_remoto));
    const std::string in_home = tr._cartella_temporanea() + "/" + nome;
    // FineUso's destructor clears the in-use mark on every return path, including a thrown
    // exception.
    Trasferimenti::in_uso(nome, true);
    struct FineUso {
        const std::string& nome;
        ~FineUso() { Trasferimenti::in_uso(nome, false); }
    } fine_uso{nome};
    try {
        r.sftp->invia(percorso_locale, in_home, {});
    } catch (const std::exception& e) {
        // A failed send may leave a partial temporary file, so it is removed before returning.
        tr._togli_temporaneo_in_home(in_home);
        es.errore = t("trasferimento non riuscito") + ": " + utf8_valido(e.what());
        return es;
    }
    std::error_code ec;
    const auto byte = std::filesystem::file_size(percorso_locale, ec);
    // Come ogni caricamento: l'agente lo mette solo dove non c'è niente, con gli
    // attributi sul descrittore prima della rinomina.
    FileDaCollocare f;
    f.sorgente = in_home;
    f.cartella = cartella_di(percorso_remoto);
    f.nome = ultimo_componente(percorso_remoto);
    f.utente = attributi.proprietario;
    f.gruppo = attributi.gruppo;
    f.modo = attributi.modo;
    f.atteso = "assente";
    // The timeout grows with size at 20 MB per second; for example, 100 MB adds 5 seconds. If the
    // local size can't be read, only the base timeout applies.
    auto risposta = r.operazioni().colloca(
        {f}, Remoto::_TIMEOUT_COMANDO_SECONDI + static_cast<double>(ec ? 0 : byte) / 20e6);
    bool preso = false;
    if (!risposta.riuscita())
        es.errore = t("copia sul server non riuscita") + ": " + *risposta.guasto;
    else if (!risposta.voci.empty() && risposta.voci[0].passo != Passo::sconosciuto) {
        const auto& v = risposta.voci[0];
        // L'agente toglie la copia privata in ogni caso, tranne quando la cartella
        // di destinazione non si raggiunge.
        preso = v.passo != Passo::cartella;
        const std::string testo = testo_agente(v.testo);
        if (v.passo == Passo::ok) {
            // `ok` alone is not trusted: the placed file counts as new only if the agent's
            // reported text equals the local hash.
            if (caricamento::_impronta_locale(percorso_locale) == v.testo) {
                es.stato = "nuovo";
                es.errore.reset();
            } else {
                es.errore = t("verifica non riuscita") + ": " + utf8_valido(percorso_remoto);
            }
        } else if (v.passo == Passo::cambiato) {
            es.stato = "cambiato";
            es.errore = t("esiste già") + ": " + utf8_valido(percorso_remoto);
        } else if (v.passo == Passo::attributi) {
            es.errore = t("attributi non applicati") + ": " + testo;
        } else {
            es.errore = t("copia sul server non riuscita") + ": " + testo;
        }
    }
    // Covers a failed request, no reply entry, an unknown step, and an unreachable folder; in
    // every other case the agent has already removed the copy.
    if (!preso) tr._togli_temporaneo_in_home(in_home);
    return es;
}

}  // namespace ormeggio::file_accanto
