#include "browser/elenco_da_scaricare.h"

#include <charconv>
#include <map>

#include "base/i18n.h"
#include "base/in_parallelo.h"
#include "base/percorsi.h"
#include "base/quotatura.h"
#include "base/utf8.h"
#include "remote/comandi_raggruppati.h"

namespace ormeggio {

namespace {

// Ogni campo chiuso da NUL, che nessun nome né destinazione contiene: un a capo o
// una tabulazione in un nome non spostano i campi. L'ultimo è il nome (%P o %p).
constexpr const char* FORMATO_ELENCO = "%y\\0%m\\0%s\\0%U\\0%G\\0%T@\\0%D\\0%i\\0%l\\0";
constexpr size_t CAMPI = 10;
// Argomenti di un passo di find: ben sotto il limite di una riga di comando.
constexpr size_t ARGOMENTI_PER_PASSO = 24 * 1024;

template <class N>
bool numero(std::string_view s, N& n, int base = 10) {
    auto [fine, e] = std::from_chars(s.data(), s.data() + s.size(), n, base);
    return !s.empty() && e == std::errc() && fine == s.data() + s.size();
}

// Un percorso come argomento di find, che prende per opzione ciò che inizia con "-".
std::string come_partenza(const std::string& p) {
    return !p.empty() && p.front() != '/' ? "./" + p : p;
}

bool non_esiste(std::string_view testo) {
    return testo.find("No such file") != std::string_view::npos ||
           testo.find("non esiste") != std::string_view::npos;
}

// I record di find con FORMATO_ELENCO; assente se l'uscita non è fatta così.
std::optional<std::vector<VoceDaScaricare>> voci_da_elenco(std::string_view uscita) {
    std::vector<VoceDaScaricare> voci;
    std::string_view campi[CAMPI];
    size_t n = 0;
    for (size_t da = 0; da < uscita.size();) {
        const size_t a = uscita.find('\0', da);
        if (a == std::string_view::npos) return std::nullopt;
        campi[n++] = uscita.substr(da, a - da);
        da = a + 1;
        if (n < CAMPI) continue;
        n = 0;
        VoceDaScaricare v;
        const std::string_view y = campi[0], tempo = campi[5].substr(0, campi[5].find('.'));
        if (y.size() != 1 || !numero(campi[1], v.modo, 8) || v.modo > 07777 ||
            !numero(campi[2], v.misura) || !numero(campi[3], v.uid) || !numero(campi[4], v.gid) ||
            !numero(tempo, v.modificato) || !numero(campi[6], v.identita.dispositivo) ||
            !numero(campi[7], v.identita.inode))
            return std::nullopt;
        v.identita.tipo = y[0] == 'f'   ? TipoVoce::file
                          : y[0] == 'd' ? TipoVoce::cartella
                          : y[0] == 'l' ? TipoVoce::collegamento
                                        : TipoVoce::altro;
        v.destinazione = std::string(campi[8]);
        v.nome = std::string(campi[9]);
        voci.push_back(std::move(v));
    }
    if (n != 0) return std::nullopt;
    return voci;
}

}  // namespace

VoceDaScaricare voce_da_sftp(const ssh::VoceSftp& s) {
    VoceDaScaricare v;
    v.nome = s.nome;
    const uint32_t tipo = s.modo & 0170000;
    v.identita.tipo = tipo == 0100000   ? TipoVoce::file
                      : tipo == 0040000 ? TipoVoce::cartella
                      : tipo == 0120000 ? TipoVoce::collegamento
                                        : TipoVoce::altro;
    v.modo = s.modo & 07777;
    v.misura = s.dimensione;
    v.uid = s.uid;
    v.gid = s.gid;
    v.modificato = s.modificato;
    return v;
}

std::pair<std::vector<VoceDaScaricare>, TestoErrore> albero_da_scaricare(
    Remoto& r, const std::string& cartella) {
    auto e = r._esegui_grezzo("find -P " + q(come_partenza(cartella)) + " -mindepth 1 -printf '" +
                                  FORMATO_ELENCO + "%P\\0'",
                              true, 0, std::string("elenco albero"));
    if (e.errore) return {{}, e.errore};
    auto voci = voci_da_elenco(e.uscita);
    if (!voci) return {{}, t("il server ha dato un elenco non valido")};
    // Un server che mente non porta un "../.bashrc" nella cartella di chi scarica.
    std::erase_if(*voci, [](const VoceDaScaricare& v) { return !relativo_valido(v.nome); });
    return {std::move(*voci), std::nullopt};
}

std::vector<Identificata> identifica(Remoto& r, const std::vector<std::string>& percorsi) {
    std::vector<Identificata> esiti(percorsi.size());
    std::map<std::string, std::vector<size_t>> indici;
    // Molti percorsi per find: uno che manca non ferma gli altri (2>/dev/null), e chi
    // non ha un record si chiede di nuovo da solo, per sapere perché.
    std::vector<std::string> passi;
    for (size_t i = 0; i < percorsi.size(); ++i) {
        const std::string partenza = come_partenza(percorsi[i]);
        if (indici[partenza].empty()) {
            if (passi.empty() || passi.back().size() > ARGOMENTI_PER_PASSO) passi.emplace_back();
            passi.back() += " " + q(partenza);
        }
        indici[partenza].push_back(i);
    }
    for (auto& p : passi)
        p = "find -P" + p + " -maxdepth 0 -printf '" + FORMATO_ELENCO + "%p\\0' 2>/dev/null";
    std::vector<char> visto(percorsi.size(), 0);
    for (const auto& esito : esegui_raggruppati(r, passi, "", std::string("esiste?"))) {
        if (esito.errore) continue;
        auto voci = voci_da_elenco(esito.uscita);
        if (!voci) continue;
        for (auto& v : *voci) {
            auto it = indici.find(v.nome);
            if (it == indici.end()) continue;
            for (size_t i : it->second) {
                esiti[i].voce = v;
                esiti[i].voce->nome = percorsi[i];
                visto[i] = 1;
            }
        }
    }
    std::vector<size_t> mancanti;
    std::vector<std::string> di_nuovo;
    for (size_t i = 0; i < percorsi.size(); ++i)
        if (!visto[i]) {
            mancanti.push_back(i);
            di_nuovo.push_back("find -P " + q(come_partenza(percorsi[i])) +
                               " -maxdepth 0 -printf ''");
        }
    if (mancanti.empty()) return esiti;
    auto perche = esegui_raggruppati(r, di_nuovo, "", std::string("esiste?"));
    std::vector<size_t> con_sftp;
    for (size_t k = 0; k < mancanti.size(); ++k) {
        const size_t i = mancanti[k];
        const auto& e = perche[k];
        const std::string testo(senza_spazi(utf8_valido(e.uscita)));
        if (!e.errore && e.codice != 0 && non_esiste(testo)) continue;  // non c'è
        // Senza find (o senza una shell che lo esegua): SFTP.
        if (e.errore || e.codice == 127 || e.codice == 0)
            con_sftp.push_back(i);
        else
            esiti[i].errore = testo.empty()
                                  ? t("uscita {codice}", {{"codice", std::to_string(e.codice)}})
                                  : testo;
    }
    in_parallelo(con_sftp.size(), 64, [&](size_t k) {
        const size_t i = con_sftp[k];
        try {
            if (!r.sftp) throw std::runtime_error(t("canale SFTP non aperto"));
            esiti[i].voce = voce_da_sftp(r.sftp->lstat(percorsi[i]));
            esiti[i].voce->nome = percorsi[i];
        } catch (const std::exception& x) {
            if (!non_esiste(x.what())) esiti[i].errore = utf8_valido(x.what());
        }
    });
    return esiti;
}

}  // namespace ormeggio
