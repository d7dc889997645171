// Il main di ogni prova: esce come il programma, con _Exit dopo aver svuotato
// l'uscita. I thread di lavoro staccati (quelli dei lavori, quello che legge
// l'agente sul server, il thread di rete) possono essere ancora vivi alla fine e
// non devono incontrare oggetti globali già distrutti.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    // Il display che ctest ha dato a questa prova ("id:91,slots:1"): due prove in
    // corso insieme non condividono finestre, fuoco e puntatore.
    if (const char* schermo = std::getenv("CTEST_RESOURCE_GROUP_0_SCHERMO")) {
        std::string s = schermo;
        if (s.rfind("id:", 0) == 0) {
            const std::string numero = s.substr(3, s.find(',') - 3);
            ::setenv("DISPLAY", (":" + numero).c_str(), 1);
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    const int esito = RUN_ALL_TESTS();
    std::fflush(nullptr);
    std::_Exit(esito);
}
