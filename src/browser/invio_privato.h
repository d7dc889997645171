#pragma once
// Le fasi di un caricamento di molti file prima e dopo l'agente: gli attributi
// delle destinazioni e l'invio di ogni file nella cartella privata dell'utente
// SSH, insieme; poi, alla fine, le copie private che l'agente non ha preso. Da un
// thread di lavoro; nessun widget.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/avanzamento.h"
#include "browser/esito.h"
#include "browser/trasferimenti.h"

namespace ormeggio::caricamento {

// Un caricamento di molti file mentre passa per le sue fasi: ogni file ha il suo
// posto in ogni vettore. I vettori di char li scrivono più thread insieme, ciascuno
// i suoi elementi.
struct CaricoMolti {
    CaricoMolti(Trasferimenti& tr, const std::vector<std::pair<std::string, std::string>>& coppie,
                Lavoro* lavoro);
    ~CaricoMolti();  // i nomi privati tornano liberi
    CaricoMolti(const CaricoMolti&) = delete;
    CaricoMolti& operator=(const CaricoMolti&) = delete;

    Trasferimenti& tr;
    const std::vector<std::pair<std::string, std::string>>& coppie;  // (locale, remoto)
    Lavoro* lavoro;
    const size_t n;
    std::vector<Esito> esiti;
    std::vector<bool> fatto;  // esito deciso prima dell'agente
    std::vector<uint64_t> misure;
    // Come si è fermato l'invio: 0 finito (bene o male), 1 mai partito, 2 annullato.
    std::vector<char> fermato;
    std::vector<char> saltato;   // già sul server uguale, da un lavoro interrotto prima
    std::vector<char> arrivato;  // l'agente ha preso in carico la copia privata
    std::vector<std::string> in_home;  // la copia nella cartella privata
    std::vector<std::optional<std::string>> errore_invio;
    std::string chiave;         // server e cartella privata
    std::string chiave_lavoro;  // lo stesso lavoro (le stesse coppie), se interrotto
};

// Gli attributi delle destinazioni (e delle loro cartelle, per i file nuovi) e
// l'invio nella cartella privata, insieme: nessuno dei due aspetta l'altro. Poi
// l'esito di chi si è già fermato (saltato, non partito, annullato, invio fallito).
void attributi_e_invio(CaricoMolti& c);

// Le copie private che l'agente non ha preso (invio fallito, cartella di
// destinazione irraggiungibile, agente mai partito) se ne vanno; un lavoro
// interrotto si ricorda per non rimandare ciò che è già arrivato.
void togli_resti(CaricoMolti& c);

}  // namespace ormeggio::caricamento
