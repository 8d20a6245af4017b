// The receiver with only the portable content path: the tests and the
// benchmark run against it as well as against the fastest path.
#include "filerecv/listener.h"

int main(int argc, char** argv)
{
    receiver_settings settings;
    settings.path = content_path::portable;
    return run_filerecv(argc, argv, settings);
}
