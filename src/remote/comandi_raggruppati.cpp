/*
 * Splits a list of shell steps into consecutive ranges whose scripts fit under MISURA_SCRIPT,
 * builds one script per range, and runs it either as an "sh" request through the agent or as a raw
 * shell command. Its output is then cut back into one EsitoPasso per step, using per-step markers
 * made of a random sign plus the step index. With in_ordine the scripts run one at a time, and the
 * first script with a failing step stops the rest. Otherwise in_parallelo runs up to eight at
 * once, and each script writes only its own range of esiti.
 */
#include "remote/comandi_raggruppati.h"

#include <algorithm>
#include <cstdio>

#include "base/i18n.h"
#include "base/in_parallelo.h"
#include "base/quotatura.h"
#include "base/utf8.h"

namespace ormeggio {

namespace {

// Un argomento di un comando non supera 128 KiB sul server (Linux).
constexpr size_t MISURA_SCRIPT = 96 * 1024;
// The most scripts in_parallelo keeps running at the same time.
constexpr size_t COMANDI_IN_PARALLELO = 8;

// If the error text is empty after trimming and UTF-8 repair, it is replaced by a translated
// "uscita N" message, so a failed command always carries a reason.
std::string testo_errori(const std::string& errori, int codice) {
    std::string testo(senza_spazi(utf8_valido(errori)));
    return testo.empty() ? t("uscita {codice}", {{"codice", std::to_string(codice)}}) : testo;
}


}  // namespace

std::vector<EsitoPasso> esegui_raggruppati(Remoto& r, const std::vector<std::string>& passi,
                                           const std::string& preambolo,
                                           const std::optional<std::string>& nota,
                                           double timeout, bool in_ordine) {
    std::vector<EsitoPasso> esiti(passi.size());
    const std::string testa = "trap '' PIPE HUP\n" + preambolo;
    std::vector<std::pair<size_t, size_t>> comandi;  // [da, a)
    // Each range takes at least one step, even one larger than the limit. Each step counts its
    // size plus 80 bytes of wrapping. Example: header 100 bytes, steps of 40000: 100+40080=40180,
    // then 80260, then 120340 exceeds 98304, so two steps per script.
    for (size_t da = 0; da < passi.size();) {
        size_t a = da, misura = testa.size();
        while (a < passi.size() && (a == da || misura + passi[a].size() + 80 < MISURA_SCRIPT))
            misura += passi[a++].size() + 80;
        comandi.emplace_back(da, a);
        da = a;
    }
    // Con l'agente lo script arriva alla shell da un tubo: i segni non stanno negli
    // argomenti di nessun processo, che ogni utente del server può leggere. Senza,
    // ci stanno: allora ogni passo scrive in un file privato e la sua uscita arriva
    // dopo il segno con la sua misura, e nessun contenuto può imitare un esito.
    const bool con_agente = r.agente() != nullptr;
    auto esegui = [&](size_t c) {
        const auto [da, a] = comandi[c];
        // A fresh sign per script, so one script's markers cannot match another's output.
        const std::string segno = "ormeggio-esito-" + segno_casuale();
        std::string script = testa;
        if (!con_agente) script += "_o=$(mktemp) || exit 1\ntrap 'rm -f \"$_o\"' EXIT\n";
        for (size_t i = da; i < a; ++i)
            script += con_agente ? "{ " + passi[i] + "\n} 2>&1; printf '\\n%s %d\\n' " + segno +
                                       "-" + std::to_string(i) + " $?\n"
                                 : "{ " + passi[i] + "\n} >\"$_o\" 2>&1; printf '\\n%s %d %s\\n' " +
                                       segno + "-" + std::to_string(i) +
                                       " $? \"$(wc -c <\"$_o\")\"; cat \"$_o\"\n";
        RisultatoComando esito;
        if (con_agente) {
            auto a = r.chiedi_agente({"sh", script}, script, nota, timeout);
            // No exit code means the request itself failed; the guasto text then becomes the error
            // of every step in the range.
            if (!a.codice)
                esito.errore = a.guasto;
            else if (*a.codice != 0)
                esito.errore = testo_errori(a.errori, *a.codice);
            else
                esito.uscita = std::move(a.uscita);
        } else {
            esito = r._esegui_grezzo(in_shell(script), true, timeout, nota);
        }
        // Where parsing of the next step starts in the combined output; steps are read strictly in
        // index order.
        size_t dopo = 0;
        for (size_t i = da; i < a; ++i) {
            if (esito.errore) {
                esiti[i].errore = *esito.errore;
                continue;
            }
            const std::string marca = "\n" + segno + "-" + std::to_string(i) + " ";
            if (!con_agente) {
                // "\n<segno>-<i> <codice> <misura>\n" poi l'uscita, proprio qui.
                const size_t fine = esito.uscita.find('\n', dopo + marca.size());
                unsigned long long misura = 0;
                int codice = 0;
                if (esito.uscita.compare(dopo, marca.size(), marca) != 0 ||
                    fine == std::string::npos ||
                    std::sscanf(esito.uscita.c_str() + dopo + marca.size(), "%d %llu", &codice,
                                &misura) != 2 ||
                    esito.uscita.size() - (fine + 1) < misura) {
                    esiti[i].errore = t("esito mancante");
                    dopo = esito.uscita.size();
                    continue;
                }
                esiti[i].codice = codice;
                esiti[i].uscita = esito.uscita.substr(fine + 1, misura);
                dopo = fine + 1 + misura;
                continue;
            }
            // Agent mode: the step output is everything from dopo up to its marker. The marker
            // starts with the newline added by printf, so that extra newline is not part of the
            // step's output.
            const size_t k = esito.uscita.find(marca, dopo);
            if (k == std::string::npos) {
                esiti[i].errore = t("esito mancante");
                continue;
            }
            esiti[i].uscita = esito.uscita.substr(dopo, k - dopo);
            const size_t fine = esito.uscita.find('\n', k + marca.size());
            esiti[i].codice =
                std::atoi(esito.uscita.substr(k + marca.size(), fine - k - marca.size()).c_str());
            // A marker line without a final newline ends parsing of this script.
            dopo = fine == std::string::npos ? esito.uscita.size() : fine + 1;
        }
    };
    if (in_ordine) {
        for (size_t c = 0; c < comandi.size(); ++c) {
            esegui(c);
            bool fallito = false;
            for (size_t i = comandi[c].first; i < comandi[c].second; ++i)
                fallito = fallito || esiti[i].errore || esiti[i].codice != 0;
            if (!fallito) continue;
            // Every step after this script's range is marked as not run; those scripts are never
            // started.
            for (size_t i = comandi[c].second; i < passi.size(); ++i)
                esiti[i].errore = t("non eseguito dopo un errore");
            break;
        }
        return esiti;
    }
    in_parallelo(comandi.size(), COMANDI_IN_PARALLELO, esegui);
    return esiti;
}

}  // namespace ormeggio
